// The HTTP layer's own replies, built on the one Reply type.
#include "reply.hpp"

namespace stock {

Reply Text(std::string body) {
  return Reply{.status = 200, .body = std::move(body)};
}

Reply Error(unsigned status, std::string_view text, bool close) {
  Reply reply{.status = status, .error = true, .close = close, .body = std::string(text)};
  reply.body.push_back('\n');
  return reply;
}

Reply Redirect(std::string location) {
  return Reply{.status = 301, .location = std::move(location)};
}

Reply NotFound() {
  return Error(404, "404 page not found");
}

// `allow` is a literal: the reply keeps a view of it.
Reply MethodNotAllowed(std::string_view allow) {
  Reply reply = Error(405, "405 method not allowed");
  reply.allow = allow;
  return reply;
}

Reply OptionsStar() {
  return Reply{.status = 200};
}

Reply BadStar() {
  return Reply{.status = 400, .close = true};
}

// Every refusal closes the connection: the parser cannot be trusted to find the next request.
Reply Refused(Refusal why) {
  switch (why) {
    case Refusal::HeaderTooLarge:
      return Error(431, "431 Request Header Fields Too Large", true);
    case Refusal::AmbiguousFraming:
      return Error(400, "400 Bad Request: ambiguous message framing", true);
    case Refusal::MissingHost:
      return Error(400, "400 Bad Request: missing required Host header", true);
    case Refusal::UnknownExpectation:
      return Error(417, "417 Expectation Failed", true);
    case Refusal::TimedOut:
      return Error(408, "408 Request Timeout", true);
    case Refusal::OverBudget:
      return Error(503, "503 Service Unavailable: request buffers are full", true);
    case Refusal::Malformed:
    case Refusal::BadTarget:
      break;
  }
  return Error(400, "400 Bad Request", true);
}

}  // namespace stock
