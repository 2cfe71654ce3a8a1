// Route choice for a request target. Everything here is a pure function of its arguments: the HTTP
// server calls Route once per request and acts on the decision.
#include "router.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAsciiAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiAlnum(unsigned char c) {
  return IsAsciiAlpha(c) || (c >= '0' && c <= '9');
}

// Bytes a Location path may carry as they are: unreserved, "/", the sub-delimiters, ":" and "@".
bool IsPathSafe(unsigned char c) {
  return IsAsciiAlnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

// The query goes back to the client undecoded, so its own escapes keep their meaning. Only bytes
// that have no place in a header value or would start a fragment are escaped; the HTTP parser
// already refuses most of them, but the router must stay safe whoever calls it.
std::string EscapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      AppendEscaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A scheme followed by "://" marks the absolute form; "host:port" (the CONNECT form) has no "//".
bool IsAbsoluteForm(std::string_view target) {
  const auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!IsAsciiAlpha(static_cast<unsigned char>(target[0]))) return false;
  for (const char ch : target.substr(0, colon)) {
    if (!IsAsciiAlnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return false;
    }
  }
  return true;
}

struct TargetParts {
  std::string_view path;
  std::string_view query;
};

// Splits the target into its raw path and raw query. The absolute form keeps what follows the
// authority (the path may be empty there); the CONNECT form "host:port" has no path at all. A "#"
// is not special: it never comes in a valid target, and as path data it is escaped on the way back.
TargetParts SplitTarget(std::string_view method, std::string_view target) {
  if (IsAbsoluteForm(target)) {
    const auto authority = target.find("://") + 3;
    const auto end = target.find_first_of("/?", authority);
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
  } else if (method == "CONNECT" && !target.starts_with('/')) {
    return {};
  }
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

RouteDecision Match(std::string_view path) {
  if (path == "/healthcheck") return {.kind = RouteKind::Health};
  if (path.empty()) return {.kind = RouteKind::NotFound};
  return {.kind = RouteKind::Root, .path = std::string(path)};
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int high = HexValue(raw[i + 1]);
    const int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsPathSafe(c)) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    const bool dot = segment == "." || segment == "..";
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && !dot) {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) {
      // Only a slash the path itself ends with stays: "/a/b/.." is "/a", "/a/b/" is "/a/b/".
      trailing_slash = segment.empty();
      break;
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

namespace {

// Where the request goes, as Route says, without its method.
RouteDecision Decide(std::string_view method, std::string_view target) {
  if (target == "*") {
    return {.kind = method == "OPTIONS" ? RouteKind::OptionsStar : RouteKind::BadStar};
  }
  const auto parts = SplitTarget(method, target);
  const auto path = PercentDecode(parts.path);
  if (!path) return {.kind = RouteKind::BadTarget};
  // A tunnel request names no resource to redirect to, so its path is matched as it came.
  if (method == "CONNECT") return Match(*path);
  const auto clean = CleanPath(*path);
  if (clean == *path) return Match(clean);
  std::string location = EscapePath(clean);
  if (!parts.query.empty()) location += '?' + EscapeQuery(parts.query);
  return {.kind = RouteKind::Redirect, .location = std::move(location)};
}

}  // namespace

RouteDecision Route(std::string_view method, std::string_view target) {
  RouteDecision decision = Decide(method, target);
  decision.method = method == "GET" ? Method::Get : method == "HEAD" ? Method::Head : Method::Other;
  return decision;
}
