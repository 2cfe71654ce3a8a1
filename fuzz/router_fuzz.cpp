// Fuzz target for the router. The first input byte picks the method, the rest is the request
// target; the path helpers see the same bytes.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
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
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

// ---- Reference readings, straight from the routing rules ------------------------------------

// Rewriting stops being cheap on long paths; the properties above still cover those.
constexpr std::size_t kReferenceLimit = 2048;

// Replaces the first `pattern` in `text` by "/", or returns false when there is none.
bool RewriteFirst(std::string& text, std::string_view pattern) {
  const auto at = text.find(pattern);
  if (at == std::string::npos) return false;
  text.replace(at, pattern.size(), "/");
  return true;
}

// Replaces the first "/<segment>/../" whose segment is a real name by "/".
bool DropFirstParent(std::string& text) {
  for (auto at = text.find("/../", 1); at != std::string::npos; at = text.find("/../", at + 1)) {
    const auto start = text.rfind('/', at - 1);
    const std::string_view segment = std::string_view(text).substr(start + 1, at - start - 1);
    if (segment.empty() || segment == "." || segment == "..") continue;
    text.replace(start, at + 4 - start, "/");
    return true;
  }
  return false;
}

// Cleans by rewriting until nothing changes, a different road from the unit's segment stack. A
// final "." or ".." segment first gets a slash so the rewrites see it; the result ends with a
// slash only when the path itself did.
std::string ReferenceClean(std::string_view path) {
  std::string text = "/" + std::string(path);
  const bool trailing_slash = text.ends_with('/');
  if (text.ends_with("/.") || text.ends_with("/..")) text += '/';
  for (;;) {
    if (RewriteFirst(text, "//") || RewriteFirst(text, "/./") || DropFirstParent(text)) continue;
    if (text.starts_with("/../")) {
      text.erase(0, 3);
      continue;
    }
    if (!trailing_slash && text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
  }
}

// Every "%" followed by two hex digits stands for that byte; any other "%" makes the text invalid.
std::optional<std::string> ReferenceDecode(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    const std::string hex(raw.substr(i + 1, 2));
    if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(hex, nullptr, 16));
    i += 2;
  }
  return out;
}

// For an origin-form target ("/path?query") and a method other than CONNECT, the decision follows
// from the rules alone.
void CheckOriginForm(std::string_view method, std::string_view target) {
  if (!target.starts_with('/') || method == "CONNECT" || target.size() > kReferenceLimit) return;
  const auto mark = target.find('?');
  const std::string_view raw_path = target.substr(0, mark);
  const RouteDecision decision = Route(method, target);
  const auto path = ReferenceDecode(raw_path);
  Check(path.has_value() == (decision.kind != RouteKind::BadTarget),
        "a target is refused exactly when its path has a malformed escape");
  if (!path) return;
  const std::string clean = ReferenceClean(*path);
  Check(CleanPath(*path) == clean, "CleanPath follows the cleaning rules");
  if (clean != *path) {
    Check(decision.kind == RouteKind::Redirect, "an unclean path is redirected");
    const std::string_view location = decision.location;
    Check(ReferenceDecode(location.substr(0, location.find('?'))) == clean,
          "a redirect names the cleaned path");
    return;
  }
  const RouteKind expected = clean == "/healthcheck" ? RouteKind::Health : RouteKind::Root;
  Check(decision.kind == expected, "a clean path reaches its route");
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
  CheckOriginForm(method, target);
  return 0;
}
