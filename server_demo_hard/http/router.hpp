// Route choice for a request target: pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the connection does with a request before (or instead of) running a handler.
enum class RouteKind {
  Health,       // exact path "/healthcheck": the health handler
  Root,         // every other clean path: the message handler
  Redirect,     // unclean path: 301 with `location`, no handler
  NotFound,     // matches no route (e.g. CONNECT host:port): 404 "404 page not found"
  OptionsStar,  // OPTIONS *: 200 with an empty body
  BadStar,      // any other method with target "*": 400, empty body, Connection: close
  BadTarget,    // a target that cannot be parsed (bad percent escape, ...): 400 and close
};

// The methods an application tells apart; every other is Other.
enum class Method : std::uint8_t { Get, Head, Other };

struct RouteDecision {
  RouteKind kind = RouteKind::BadTarget;
  // The request's method, for an application that takes some methods only.
  Method method = Method::Other;
  // Only for Redirect: the escaped cleaned path, then "?" and the raw query when it is not empty
  // (bytes that cannot stand in a header, and "#", escaped).
  std::string location{};
  // Only for Root: the clean, decoded path, for an application that serves more than one.
  std::string path{};
};

// Decodes every "%XX" escape of `raw`; nothing when an escape is malformed ("%zz", a cut "%4").
std::optional<std::string> PercentDecode(std::string_view raw);

// Escapes a decoded path for a "Location" header: every byte but the unreserved characters, "/" and
// the sub-delimiters (with ":" and "@") becomes "%XX", so no control byte can reach a header.
std::string EscapePath(std::string_view path);

// Cleans a decoded path: empty becomes "/", a leading "/" is added, runs of "/" collapse, "."
// segments go, ".." removes itself and the segment before it, and a trailing "/" stays when the
// path ends with one ("/a/b/" stays, "/a/b/.." becomes "/a"). The result is its own clean form.
std::string CleanPath(std::string_view path);

// Decides the route for `method` and the raw request target as it came on the request line; the
// decision carries the method.
RouteDecision Route(std::string_view method, std::string_view target);
