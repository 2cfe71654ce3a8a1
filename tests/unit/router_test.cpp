// Path cleaning, redirects and route choice.
#include "router.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {

struct RouteCase {
  std::string_view method;
  std::string_view target;
  RouteKind kind;
  std::string_view location;
};

const RouteCase kRouteCases[] = {
    // Exact health route; query and method play no part.
    {"GET", "/healthcheck", RouteKind::Health, ""},
    {"POST", "/healthcheck?x=1&y", RouteKind::Health, ""},
    {"DELETE", "/health%63heck", RouteKind::Health, ""},
    // Everything else that is clean goes to the root subtree.
    {"GET", "/", RouteKind::Root, ""},
    {"GET", "/foo?a=b", RouteKind::Root, ""},
    {"GET", "/healthcheck/", RouteKind::Root, ""},
    {"GET", "/healthcheck/x", RouteKind::Root, ""},
    {"GET", "/HealthCheck", RouteKind::Root, ""},
    {"GET", "/a%2Fb", RouteKind::Root, ""},     // decoded "/a/b" is already clean
    {"GET", "/ok?q=%zz", RouteKind::Root, ""},  // the query is never decoded
    {"GET", "/\x80\xff\x01", RouteKind::Root, ""},
    {"OPTIONS", "/*", RouteKind::Root, ""},
    {"GET", "/a#b", RouteKind::Root, ""},  // "#" is path data
    // Unclean paths redirect to the cleaned, re-escaped path plus the raw query.
    {"GET", "//healthcheck", RouteKind::Redirect, "/healthcheck"},
    {"HEAD", "/a/../healthcheck", RouteKind::Redirect, "/healthcheck"},
    {"GET", "/x/../y?z=1", RouteKind::Redirect, "/y?z=1"},
    {"GET", "/x/./y?", RouteKind::Redirect, "/x/y"},
    {"GET", "/a/b/..", RouteKind::Redirect, "/a"},
    {"GET", "/a%2F%2Fb", RouteKind::Redirect, "/a/b"},
    {"GET", "/a/%2E%2E/b", RouteKind::Redirect, "/b"},
    {"GET", "", RouteKind::Redirect, "/"},
    {"GET", "foo?q", RouteKind::Redirect, "/foo?q"},
    {"GET", "//a%0D%0ASet-Cookie:%20x", RouteKind::Redirect, "/a%0D%0ASet-Cookie:%20x"},
    {"GET", "//p%25q%3Fr%23s%c3%a9\x7f", RouteKind::Redirect, "/p%25q%3Fr%23s%C3%A9%7F"},
    {"GET", "//a!$&'()*+,;=:@~-._b", RouteKind::Redirect, "/a!$&'()*+,;=:@~-._b"},
    {"GET", "//a?%41=\xff b#c", RouteKind::Redirect, "/a?%41=%FF%20b%23c"},
    {"GET", "//a%00b"sv, RouteKind::Redirect, "/a%00b"},
    // Absolute form: only the path and query count.
    {"GET", "http://example.com/healthcheck?a=b", RouteKind::Health, ""},
    {"GET", "http://example.com", RouteKind::Redirect, "/"},
    {"GET", "http://example.com?q=1", RouteKind::Redirect, "/?q=1"},
    {"PUT", "HTTPS://h:8080//x", RouteKind::Redirect, "/x"},
    // CONNECT is matched on its raw path, never cleaned.
    {"CONNECT", "example.com:443", RouteKind::NotFound, ""},
    {"CONNECT", "http://example.com", RouteKind::NotFound, ""},
    {"CONNECT", "/healthcheck", RouteKind::Health, ""},
    {"CONNECT", "/anything", RouteKind::Root, ""},
    {"CONNECT", "//x", RouteKind::Root, ""},
    {"CONNECT", "/a/../healthcheck", RouteKind::Root, ""},
    {"CONNECT", "/%zz", RouteKind::BadTarget, ""},
    // The asterisk form.
    {"OPTIONS", "*", RouteKind::OptionsStar, ""},
    {"GET", "*", RouteKind::BadStar, ""},
    {"CONNECT", "*", RouteKind::BadStar, ""},
    {"options", "*", RouteKind::BadStar, ""},  // methods are case-sensitive
    // Malformed escapes, wherever they are in the path.
    {"GET", "/%zz", RouteKind::BadTarget, ""},
    {"GET", "/%4", RouteKind::BadTarget, ""},
    {"GET", "/a%", RouteKind::BadTarget, ""},
    {"GET", "//x/%g0?q", RouteKind::BadTarget, ""},
    {"GET", "http://h/%%41", RouteKind::BadTarget, ""},
};

TEST(Route, DecidesEachTargetForm) {
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto decision = Route(c.method, c.target);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.location, c.location);
  }
}

// For an application that takes some methods only; methods are case-sensitive.
TEST(Route, CarriesTheMethodsAnApplicationTellsApart) {
  EXPECT_EQ(Route("GET", "/status").method, Method::Get);
  EXPECT_EQ(Route("HEAD", "/healthcheck").method, Method::Head);
  for (const std::string_view other : {"POST", "PUT", "get", "OPTIONS"}) {
    EXPECT_EQ(Route(other, "/status").method, Method::Other) << other;
  }
}

TEST(CleanPath, FollowsSegmentRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},         {"a", "/a"},           {"/", "/"},
      {"///", "/"},      {"//a///b", "/a/b"},   {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/../../a", "/a"},    {"/..", "/"},
      {"a/..", "/"},     {"/a/b/..", "/a"},     {"/a/b/../..", "/"},
      {"/a/", "/a/"},    {"/a//", "/a/"},       {"/.../..a/b.", "/.../..a/b."},
      {".", "/"},        {"/a/./../b/", "/b/"}, {"./a/../../b/c/..", "/b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << "input: " << in;
  }
}

// Builds a short random string from pieces that stress cleaning, decoding and escaping.
std::string RandomTarget(std::mt19937& rng) {
  static constexpr std::string_view kPieces[] = {
      "/", "/", ".", "..", "a", "b", "%2F", "%2E", "%0D%0A", "%", "%4", "?", "#", "\xff", "\x01"};
  std::string out;
  const auto length = rng() % 10;
  for (std::uint32_t i = 0; i < length; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

TEST(CleanPath, OutputIsCleanAndStable) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 5000; ++i) {
    const auto in = RandomTarget(rng);
    const auto out = CleanPath(in);
    SCOPED_TRACE("input: " + in);
    ASSERT_TRUE(out.starts_with('/'));
    EXPECT_EQ(CleanPath(out), out);
    EXPECT_EQ(out.find("//"), std::string::npos);
    EXPECT_EQ(out.find("/./"), std::string::npos);
    EXPECT_EQ(out.find("/../"), std::string::npos);
    EXPECT_FALSE(out.ends_with("/.") || out.ends_with("/.."));
  }
}

// A redirect must be safe in a header and must land on a route, never on another redirect.
TEST(Route, RedirectsAreHeaderSafeAndFinal) {
  std::mt19937 rng(7);
  int redirects = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto target = RandomTarget(rng);
    const auto decision = Route("GET", target);
    if (decision.kind != RouteKind::Redirect) continue;
    ++redirects;
    SCOPED_TRACE("target: " + target + " location: " + decision.location);
    for (const char ch : decision.location) {
      const auto c = static_cast<unsigned char>(ch);
      ASSERT_TRUE(c > 0x20 && c < 0x7F && c != '#');
    }
    const auto again = Route("GET", decision.location);
    EXPECT_TRUE(again.kind == RouteKind::Root || again.kind == RouteKind::Health);
  }
  EXPECT_GT(redirects, 100);  // the generator really exercises the redirect path
}

}  // namespace
