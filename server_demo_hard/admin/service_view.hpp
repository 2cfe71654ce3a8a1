// What the admin side knows of the service, and all it knows: the counts it reads at a scrape, the
// routes replies are counted under, and the observations the service records as requests go. The
// service includes this header alone of admin/, so recording an observation pulls in no metrics
// library, and the metrics never include a service header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// The admission state at one moment, read without waiting: what "/healthcheck" and the metrics
// show.
struct AdmissionCounts {
  std::int64_t in_flight = 0;   // requests counted in (what "/healthcheck" reports)
  std::int64_t waiting = 0;     // counted in, no slot yet
  std::int64_t slots_busy = 0;  // slots held
};

// The service's routes as its replies are tagged (Reply::route_tag) and counted.
enum class ReplyRoute : std::uint8_t { Other = 0, Message, Refund, Greeting, Health };
inline constexpr std::uint8_t kReplyRoutes = 5;

// The name a reply's route is counted under: "other", "message", "refund", "greeting", "health".
// Any tag the service does not make is "other".
constexpr std::string_view ReplyRouteName(std::uint8_t route_tag) {
  switch (static_cast<ReplyRoute>(route_tag)) {
    case ReplyRoute::Message:
      return "message";
    case ReplyRoute::Refund:
      return "refund";
    case ReplyRoute::Greeting:
      return "greeting";
    case ReplyRoute::Health:
      return "health";
    case ReplyRoute::Other:
      break;
  }
  return "other";
}

// What the service tells whoever records it as requests go; every call is cheap and never waits.
class ServiceRecorder {
 public:
  enum class CacheOp { Gets, Add };
  enum class CacheResult { Hit, Miss, Stored, NotStored, Error };

  virtual ~ServiceRecorder() = default;
  // A message's wait for a slot, whichever way it ended.
  virtual void SlotWait(std::chrono::nanoseconds waited) = 0;
  // One cache operation and its outcome.
  virtual void Cache(CacheOp op, CacheResult result) = 0;
};
