// The one reply type the HTTP layer writes, and the replies the HTTP layer makes on its own
// (refusals, redirects, no route): texts a client sees whatever application stands behind it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// What must have happened before a reply may be written: the service's log line for the request,
// which must reach the system first. The connection starts it and, while it waits, watches whether
// the client is still there, so a client that has gone gives its descriptor back at once.
class BeforeReply {
 public:
  virtual ~BeforeReply() = default;
  // Starts it; `done` is called once, on `executor`, when it has happened.
  virtual void Start(boost::asio::any_io_executor executor,
                     boost::asio::any_completion_handler<void()> done) = 0;
};

// What the application hands the HTTP layer, which writes it once the handler has returned (with
// Date and Content-Length, and Connection where needed).
// Every waiting message holds one in its connection's frame: the small fields come first, together.
struct Reply {
  unsigned status = 200;
  bool error = false;  // an error reply: plain text with nosniff; the body ends with a line feed
  bool close = false;  // the connection cannot go on after it (a body unread, a framing fault)
  // Which of the application's routes answered, for whoever counts replies; the HTTP layer never
  // reads it. 0 for the HTTP layer's own replies.
  std::uint8_t route_tag = 0;
  std::string body{};
  std::string location{};           // Location of a redirect
  std::string_view content_type{};  // a type other than plain text (a literal that lives forever)
  std::string_view allow{};         // Allow of a 405: the methods the target takes (a literal)
  std::unique_ptr<BeforeReply> before{};  // what must happen before the reply is written, if any
};

// Why the HTTP layer refused a request before routing it.
enum class Refusal {
  Malformed,           // a request line or header block the parser cannot take
  HeaderTooLarge,      // request line and header block beyond their limit
  AmbiguousFraming,    // body framing that another parser on the path could read differently
  MissingHost,         // HTTP/1.1 without a Host header
  UnknownExpectation,  // an Expect other than 100-continue
  BadTarget,           // a request target that cannot be decoded
  OverBudget,          // the service holds too many request bytes to take more of this one now
  TimedOut,            // the client took longer to send than its time limit
};

namespace stock {

// A success reply: the text alone, no line feed.
Reply Text(std::string body);
// An error reply: `text` and one line feed, plain text with nosniff.
Reply Error(unsigned status, std::string_view text, bool close = false);

Reply Redirect(std::string location);            // an unclean path
Reply NotFound();                                // a target that names no route
Reply MethodNotAllowed(std::string_view allow);  // a method the target does not take
Reply OptionsStar();                             // OPTIONS *
Reply BadStar();                                 // any other method with the target *
Reply Refused(Refusal why);                      // the HTTP layer's own refusals

}  // namespace stock
