// The hand-written reply head must match, byte for byte, what Beast's serializer writes for the
// same reply, over every combination of the fields the service sets.
#include "response.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <string>

namespace http = boost::beast::http;

namespace {

// Builds each reply head twice from one ResponseHead, with FormatResponseHead and with Beast, and
// compares the strings, so field order and spacing count too. Both sides take this fixed date,
// which keeps the clock out of that comparison.
constexpr std::string_view kDate = "Tue, 15 Dec 2026 05:10:24 GMT";

std::string BeastHead(const ResponseHead& h) {
  http::response<http::string_body> res{static_cast<http::status>(h.status), h.version};
  // Beast writes fields in the order they were first set, so the order of these calls is part of
  // the expected text.
  res.set(http::field::date, kDate);
  if (h.plain_text) res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (h.nosniff) res.set("X-Content-Type-Options", "nosniff");
  if (!h.location.empty()) res.set(http::field::location, h.location);
  if (!h.allow.empty()) res.set(http::field::allow, h.allow);
  // Only the size matters: prepare_payload derives Content-Length from it.
  res.body() = std::string(h.content_length, 'x');
  res.prepare_payload();
  // Adds a Connection field only where the version's default differs: "close" for 1.1,
  // "keep-alive" for 1.0.
  res.keep_alive(h.keep_alive);
  http::response_serializer<http::string_body> sr{res};
  // Makes the serializer hand out the head apart from the body, so the result ends at the blank
  // line.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // Without this the head never counts as done and the loop would not end.
      sr.consume(boost::asio::buffer_size(buffers));
    });
  }
  return out;
}

}  // namespace

TEST(ResponseHead, MatchesBeastsSerializer) {
  int cases = 0;
  for (unsigned status : {200u, 301u, 400u, 404u, 405u, 413u, 417u, 431u, 500u, 503u}) {
    for (unsigned version : {10u, 11u}) {
      // One bit per optional field: 13 is 1 + 4 + 8, so plain text, location and keep-alive.
      for (int flags = 0; flags < 32; ++flags) {
        for (std::size_t length : {0u, 32u, 1234567u}) {
          ResponseHead h;
          h.status = status;
          h.version = version;
          h.date = kDate;
          h.plain_text = flags & 1;
          h.nosniff = flags & 2;
          h.location = flags & 4 ? "/a/b?c=d%20e" : "";
          h.keep_alive = flags & 8;
          h.allow = flags & 16 ? "GET, HEAD" : "";
          h.content_length = length;
          ASSERT_EQ(FormatResponseHead(h), BeastHead(h))
              << status << " " << version << " " << flags << " " << length;
          ++cases;
        }
      }
    }
  }
  // 10 statuses * 2 versions * 32 flag sets * 3 lengths.
  EXPECT_EQ(cases, 1920);
}

TEST(ResponseHead, DateMatchesTheCLibrarysFormatting) {
  std::string date, expected;
  for (int attempt = 0; attempt < 2 && (attempt == 0 || date != expected); ++attempt) {
    // A second boundary may fall between the two readings of the clock; once more then.
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    expected = text;
    date = std::string(HttpDate());
  }
  EXPECT_EQ(date, expected);
}
