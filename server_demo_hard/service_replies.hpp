// What the service itself says to a client: the replies of "/" and "/healthcheck", and the route
// names its replies are counted under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "reply.hpp"
#include "verdict.hpp"

// The service's routes as its replies are tagged (Reply::route_tag) and counted.
enum class ReplyRoute : std::uint8_t { Other = 0, Message, Refund, Greeting, Health };
inline constexpr std::uint8_t kReplyRoutes = 5;

// The name a reply's route is counted under: "other", "message", "refund", "greeting", "health".
// Any tag the service does not make is "other".
std::string_view ReplyRouteName(std::uint8_t route_tag);

namespace stock {

// What "/" answers at once for a verdict (every verdict but Message and Shutdown).
Reply ForVerdict(Verdict verdict);
Reply Digest(std::string value);   // a message's reply
Reply TooBusy();                   // no slot within the admission wait
Reply BodyFormatWrong();           // the body could not be read whole
Reply BodyTooLarge();              // the body is larger than the configured limit
Reply Health(std::int64_t count);  // "/healthcheck"

}  // namespace stock

// The greeting's log line.
inline constexpr std::string_view kGreetingLog = "Hello World!";
