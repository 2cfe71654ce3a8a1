// preview-reply [CONFIG]: prints what the service's "/" route answers for the request body given
// on standard input, without caching and without any delay. Client developers use it to check a
// document before sending it. It shares the decision code with the service.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "config.hpp"
#include "encryption.hpp"
#include "reply.hpp"

namespace {

// Reads all of standard input as bytes. A read error is returned as its text rather than taken
// for the end of the body, which would preview a shorter body than the one given.
bool ReadStdin(std::string& body, std::string& error) {
  const int code = ReadToEnd(STDIN_FILENO, body);
  if (code != 0) error = "read standard input: " + std::system_category().message(code);
  return code == 0;
}

// Writes the answer line; a line that did not go out whole is an error, not a success.
bool WriteStdout(const std::string& line, std::string& error) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0) {
    return true;
  }
  error = "write standard output: " + std::system_category().message(errno);
  return false;
}

std::string Preview(const std::string& body, const DefaultConfig& settings) {
  if (static_cast<std::int64_t>(body.size()) > settings.Max_body_size) {
    return "413 " + std::string(kBodyTooLarge);
  }
  const Decision decision = DecideReply(body, settings.Shutdown_word);
  switch (decision.verdict) {
    case Verdict::Shutdown:
      return "shutdown";
    case Verdict::Message:
      return "200 " + CalcHmac(decision.text, settings.Digest_key);
    default:
      break;
  }
  const ImmediateReply reply = ImmediateFor(decision.verdict);
  return std::to_string(reply.status) + " " + std::string(reply.text);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (argc > 1) {
    ConfigResult loaded = LoadConfig(argv[1]);
    if (!loaded.ok) {
      std::fprintf(stderr, "%s\n", loaded.error.c_str());
      return 1;
    }
    config = std::move(loaded.config);
  }
  std::string body;
  std::string error;
  if (!ReadStdin(body, error) || !WriteStdout(Preview(body, config.Default) + "\n", error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
