// The status page's history: the ring keeps the last five minutes oldest first, and /status.json
// carries them with the facts escaped as JSON strings.
#include "status_history.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

struct RingCase {
  std::size_t pushed;  // samples pushed, with t = 0, 1, 2, ...
  std::size_t size;    // samples held
  double oldest;       // t of the first one held
};

const RingCase kRingCases[] = {
    {1, 1, 0},       {2, 2, 0},        // filling
    {299, 299, 0},   {300, 300, 0},    // just full
    {301, 300, 1},   {650, 300, 350},  // overwriting, past one and two turns
    {600, 300, 300},                   // a whole number of turns
};

TEST(SampleRing, KeepsTheLastFiveMinutesOldestFirst) {
  for (const RingCase& c : kRingCases) {
    SampleRing ring;
    for (std::size_t i = 0; i < c.pushed; ++i) ring.Push(StatusSample{.t = static_cast<double>(i)});
    ASSERT_EQ(ring.size(), c.size) << c.pushed;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      EXPECT_EQ(ring[i].t, c.oldest + static_cast<double>(i)) << c.pushed << " at " << i;
    }
  }
}

TEST(StatusJson, CarriesTheFactsAndTheHistoryInOrder) {
  SampleRing ring;
  EXPECT_EQ(StatusJson({.version = "1.0.0", .listen = ":7777", .admin = "127.0.0.1:9777"}, 0, 0.04,
                       "serving", ring),
            R"({"version":"1.0.0","started":0,"uptime_seconds":0.0,"listen":":7777",)"
            R"("admin":"127.0.0.1:9777",)"
            R"("cache_enabled":false,"drain":"serving","history":[]})"
            "\n");
  ring.Push({.t = 1700000000.25, .in_flight = 7, .waiting = 2, .slots_busy = 5});
  ring.Push({.t = 1700000001.5, .replies_total = 12, .busy_replies_total = 3});
  const StatusFacts odd{.version = "2", .listen = "a\"b\\c\n", .admin = "", .cache_enabled = true};
  // The start is whole seconds, as process_start_time_seconds exports it.
  EXPECT_EQ(StatusJson(odd, 1699999939, 61.26, "notice", ring),
            R"({"version":"2","started":1699999939,"uptime_seconds":61.3,)"
            R"("listen":"a\"b\\c\u000a","admin":"",)"
            R"("cache_enabled":true,"drain":"notice","history":[)"
            R"({"t":1700000000.250,"in_flight":7,"waiting":2,"slots_busy":5,"replies_total":0,)"
            R"("busy_replies_total":0},)"
            R"({"t":1700000001.500,"in_flight":0,"waiting":0,"slots_busy":0,"replies_total":12,)"
            R"("busy_replies_total":3}]})"
            "\n");
}

}  // namespace
