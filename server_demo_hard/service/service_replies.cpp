// The service's reply texts, each tagged with the route it answers.
#include "service_replies.hpp"

namespace stock {

namespace {

Reply Tagged(Reply reply, ReplyRoute route) {
  reply.route_tag = static_cast<std::uint8_t>(route);
  return reply;
}

}  // namespace

Reply ForVerdict(Verdict verdict) {
  switch (verdict) {
    case Verdict::Greeting:
      return Tagged(Text("Hello World"), ReplyRoute::Greeting);
    case Verdict::Refund:
      return Tagged(Text("Success Get Refund ID"), ReplyRoute::Refund);
    case Verdict::BadRefund:
      return Error(400, "400 : ERROR : REFUND JSON FORMAT ERROR!");
    case Verdict::BadMsg:
      return Error(400, "ERROR : JSON FORMAT ERROR!");
    case Verdict::NullMsg:
      return Error(400, "400 : msg is null!");
    case Verdict::Shutdown:
    case Verdict::Message:
      break;
  }
  // Neither is answered at once; reaching here is a fault of the caller, answered as one.
  return Error(500, "500 Internal Server Error", true);
}

Reply Digest(std::string value) {
  return Tagged(Text(std::move(value)), ReplyRoute::Message);
}

Reply TooBusy() {
  return Tagged(Error(503, "503 too busy"), ReplyRoute::Message);
}

// Both end the connection: what is left of the body cannot be told from the next request.
Reply BodyFormatWrong() {
  return Error(400, "400 : Body Format Wrong!", true);
}

Reply BodyTooLarge() {
  return Error(413, "413 : Body Too Large!", true);
}

Reply Health(std::int64_t count) {
  return Tagged(Text("Request Count : " + std::to_string(count)), ReplyRoute::Health);
}

}  // namespace stock
