/*
 * Builds each reply as a plain value and sends nothing. Most go through Text for a 200 or Error
 * for a failure, while the redirect and star replies are filled in directly and have an empty
 * body. Labelled then sets the route on some of them; the rest keep RouteLabel::Other. ForVerdict,
 * Refused and ForRoute choose a reply by enum value, and whatever leaves their switch gets the
 * fallback below it.
 */
#include "reply.hpp"

namespace stock {

namespace {

Reply Labelled(Reply reply, RouteLabel route) {
  reply.route = route;
  return reply;
}

}  // namespace

Reply Text(std::string body) {
  return Reply{.status = 200, .body = std::move(body)};
}

Reply Error(unsigned status, std::string_view text, bool close) {
  Reply reply{.status = status, .body = std::string(text), .error = true, .close = close};
  // The line feed is added here, so callers pass text without one: "404 page not found" is 18
  // bytes and becomes a body of 19.
  reply.body.push_back('\n');
  return reply;
}

Reply ForVerdict(Verdict verdict) {
  switch (verdict) {
    case Verdict::Greeting:
      return Labelled(Text("Hello World"), RouteLabel::Greeting);
    case Verdict::Refund:
      return Labelled(Text("Success Get Refund ID"), RouteLabel::Refund);
    // This and the next two errors are not labelled, so they stay under Other; close stays false,
    // so the connection can go on.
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
  return Labelled(Text(std::move(value)), RouteLabel::Message);
}

Reply TooBusy() {
  // Unlike the other errors here, this one carries the Message label, so it counts under the same
  // route as a digest.
  return Labelled(Error(503, "503 too busy"), RouteLabel::Message);
}

// Both end the connection: what is left of the body cannot be told from the next request.
Reply BodyFormatWrong() {
  return Error(400, "400 : Body Format Wrong!", true);
}

Reply BodyTooLarge() {
  return Error(413, "413 : Body Too Large!", true);
}

Reply Health(std::int64_t count) {
  return Labelled(Text("Request Count : " + std::to_string(count)), RouteLabel::Health);
}

Reply Redirect(std::string location) {
  return Reply{.status = 301, .location = std::move(location)};
}

Reply NotFound() {
  return Error(404, "404 page not found");
}

Reply OptionsStar() {
  return Reply{.status = 200};
}

Reply BadStar() {
  // Built without Error, so the error flag stays false and no text is sent despite the 400.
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
    case Refusal::Malformed:
    case Refusal::BadTarget:
      break;
  }
  return Error(400, "400 Bad Request", true);
}

Reply ForRoute(const RouteDecision& route) {
  switch (route.kind) {
    case RouteKind::Redirect:
      return Redirect(route.location);
    case RouteKind::OptionsStar:
      return OptionsStar();
    case RouteKind::BadStar:
      return BadStar();
    case RouteKind::BadTarget:
      // Going through Refused makes a bad target close the connection, whereas NotFound leaves it
      // open.
      return Refused(Refusal::BadTarget);
    case RouteKind::NotFound:
    case RouteKind::Health:
    case RouteKind::Root:
      break;
  }
  return NotFound();
}

}  // namespace stock
