// preview-reply [CONFIG]: prints what the service's "/" route answers for the request body given
// on standard input, without caching and without any delay. Client developers use it to check a
// document before sending it. It shares the decision code with the service.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "config.hpp"
#include "encryption.hpp"
#include "reply.hpp"

namespace {

std::string ReadStdin() {
  std::ios::sync_with_stdio(false);
  std::cin >> std::noskipws;
  return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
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
  const std::string line = Preview(ReadStdin(), config.Default) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
