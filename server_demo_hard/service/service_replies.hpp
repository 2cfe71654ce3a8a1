// What the service itself says to a client: the replies of "/" and "/healthcheck", and the route
// names its replies are counted under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "reply.hpp"
#include "service_view.hpp"
#include "verdict.hpp"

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
