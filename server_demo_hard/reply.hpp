// The one reply type, and every reply text a client can see (stock replies), in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router.hpp"
#include "verdict.hpp"

// The route a reply answered, as the reply counters name it.
enum class RouteLabel : std::uint8_t { Other, Message, Refund, Greeting, Health };

// What the application hands the HTTP layer, which writes it once the handler has returned (with
// Date and Content-Length, and Connection where needed).
struct Reply {
  unsigned status = 200;
  std::string body{};
  bool error = false;  // an error reply: plain text with nosniff; the body ends with a line feed
  bool close = false;  // the connection cannot go on after it (a body unread, a framing fault)
  std::string location{};  // Location of a redirect
  RouteLabel route = RouteLabel::Other;
  std::string_view content_type{};  // a type other than plain text (a literal that lives forever)
};

// Why the HTTP layer refused a request before routing it.
enum class Refusal {
  Malformed,           // a request line or header block the parser cannot take
  HeaderTooLarge,      // request line and header block beyond their limit
  AmbiguousFraming,    // body framing that another parser on the path could read differently
  MissingHost,         // HTTP/1.1 without a Host header
  UnknownExpectation,  // an Expect other than 100-continue
  BadTarget,           // a request target that cannot be decoded
};

namespace stock {

// A success reply: the text alone, no line feed.
Reply Text(std::string body);
// An error reply: `text` and one line feed, plain text with nosniff.
Reply Error(unsigned status, std::string_view text, bool close = false);

// What "/" answers at once for a verdict (every verdict but Message and Shutdown).
Reply ForVerdict(Verdict verdict);
Reply Digest(std::string value);  // a message's reply
Reply TooBusy();                  // no slot within the admission wait
Reply BodyFormatWrong();          // the body could not be read whole
Reply BodyTooLarge();             // the body is larger than the configured limit

Reply Health(std::int64_t count);      // "/healthcheck"
Reply Redirect(std::string location);  // an unclean path
Reply NotFound();                      // a target that names no route
Reply OptionsStar();                   // OPTIONS *
Reply BadStar();                       // any other method with the target *
Reply Refused(Refusal why);            // the HTTP layer's own refusals

// What the router settles by itself: a redirect, no route, the "*" target, a bad target. Every
// application answers these alike; Health and Root are its own to answer (NotFound here).
Reply ForRoute(const RouteDecision& route);

}  // namespace stock

// The greeting's log line.
inline constexpr std::string_view kGreetingLog = "Hello World!";
