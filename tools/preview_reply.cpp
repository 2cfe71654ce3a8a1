// preview-reply [CONFIG]: prints what the service's "/" route answers for the request body given
// on standard input, without caching and without any delay. Client developers use it to check a
// document before sending it. It shares the decision code with the service.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "config.hpp"
#include "encryption.hpp"
#include "service_replies.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: preview-reply [CONFIG] < BODY\n"
    "\n"
    "Prints \"<status> <body>\", what the service's \"/\" answers for the request body on\n"
    "standard input (\"shutdown\" for the shutdown word), without delay or cache. CONFIG, a\n"
    "server_demo_hard configuration, supplies Digest_key, Shutdown_word and Max_body_size;\n"
    "without it the built-in values apply.\n";

// Reads all of standard input as bytes. A read error is returned as its text rather than taken
// for the end of the body, which would preview a shorter body than the one given.
bool ReadStdin(std::string& body, std::string& error) {
  Result<std::string> read = ReadToEnd(STDIN_FILENO);
  if (!read) {
    error = "read standard input: " + read.error();
    return false;
  }
  body = std::move(*read);
  return true;
}

// Writes the answer line; a line that did not go out whole is an error, not a success.
bool WriteStdout(const std::string& line, std::string& error) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0) {
    return true;
  }
  error = "write standard output: " + std::system_category().message(errno);
  return false;
}

// "<status> <body>", from the same stock replies the service sends (without the line feed that
// ends an error reply's body).
std::string Line(const Reply& reply) {
  std::string_view body = reply.body;
  if (reply.error && body.ends_with('\n')) body.remove_suffix(1);
  return std::to_string(reply.status) + " " + std::string(body);
}

std::string Preview(const std::string& body, const DefaultConfig& settings) {
  if (static_cast<std::int64_t>(body.size()) > settings.Max_body_size) {
    return Line(stock::BodyTooLarge());
  }
  Decision decision = DecideReply(body, settings.Shutdown_word);
  switch (decision.verdict) {
    case Verdict::Shutdown:
      return "shutdown";
    case Verdict::Message:
      return Line(stock::Digest(CalcHmac(decision.text, settings.Digest_key)));
    default:
      return Line(stock::ForVerdict(decision.verdict));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  // Only these exact words: any other argument is the configuration path, as it always was.
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    if (WriteStdout(std::string(kUsage), error)) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Config config;
  if (argc > 1) {
    Result<Config> loaded = LoadConfig(argv[1]);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      return 1;
    }
    config = std::move(*loaded);
  }
  std::string body;
  if (!ReadStdin(body, error) || !WriteStdout(Preview(body, config.Default) + "\n", error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
