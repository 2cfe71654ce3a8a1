// Fuzz target for the router. The first input byte picks the method, the rest is the request
// target; the path helpers see the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "router.hpp"

using fuzz::Check;

namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET",     "HEAD",    "POST",
                                                      "CONNECT", "OPTIONS", "options"};

bool IsHeaderSafe(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;  // also refuses bytes from 0x80 (char is signed)
  }
  return true;
}

// A clean path is rooted, has no empty, "." or ".." segment, and cleaning it changes nothing.
void CheckCleanPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  Check(clean.starts_with('/'), "a clean path starts with /");
  Check(clean.find("//") == std::string::npos, "a clean path has no //");
  Check(clean.find("/./") == std::string::npos, "a clean path has no /./");
  Check(clean.find("/../") == std::string::npos, "a clean path has no /../");
  Check(!clean.ends_with("/.") && !clean.ends_with("/.."), "a clean path ends in no dot segment");
  Check(CleanPath(clean) == clean, "CleanPath is idempotent");
}

void CheckEscaping(std::string_view path) {
  const std::string escaped = EscapePath(path);
  Check(IsHeaderSafe(escaped), "an escaped path is printable ASCII without spaces");
  const auto decoded = PercentDecode(escaped);
  Check(decoded.has_value() && *decoded == path, "PercentDecode undoes EscapePath");
  const auto raw = PercentDecode(path);
  if (raw) Check(raw->size() <= path.size(), "decoding never grows the text");
}

// A redirect names a header-safe location that routes without another redirect.
void CheckRoute(std::string_view method, std::string_view target) {
  const RouteDecision decision = Route(method, target);
  if (decision.kind != RouteKind::Redirect) {
    Check(decision.location.empty(), "only a redirect carries a location");
    return;
  }
  Check(method != "CONNECT", "CONNECT is never redirected");
  Check(decision.location.starts_with('/'), "a location is a rooted path");
  Check(IsHeaderSafe(decision.location), "a location is printable ASCII without CR, LF or space");
  const RouteKind again = Route(method, decision.location).kind;
  Check(again == RouteKind::Health || again == RouteKind::Root,
        "routing a location reaches a handler");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckCleanPath(target);
  CheckEscaping(target);
  CheckRoute(method, target);
  return 0;
}
