// Settings fixed at build time and the two records a request body decodes into.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Number of admission slots: how many message replies are worked on at the same time.
inline constexpr std::int64_t Max_Conn = 5;
// Delay before a message that was not answered before gets its digest (and every message while
// caching is off).
inline constexpr std::chrono::nanoseconds SleepLongTime = std::chrono::seconds(5);
// Delay before a message answered before gets its digest; also the pause before a 503.
inline constexpr std::chrono::nanoseconds SleepShortTime = std::chrono::seconds(1);
// Longest wait for an admission slot.
inline constexpr std::chrono::nanoseconds Time_503 = std::chrono::seconds(20);
// Built-in shutdown word (10 printable ASCII characters); the configuration may replace it so
// that a deployed service never relies on a word published with its source.
inline constexpr std::string_view GG = "Tz9!qW4#vB";
// Built-in digest key (3 lowercase ASCII letters); the configuration may replace it for the same
// reason.
inline constexpr std::string_view kDefaultDigestKey = "kpx";

// A refund record. Game_ID and User_ID are never used, but a value of the wrong kind under their
// keys still makes the decode fail.
struct RefundInfo {
  std::int64_t Game_ID = 0;
  std::int64_t User_ID = 0;
  std::string Refund_ID;
};

// A message record: the text whose digest is the reply.
struct MsgInfo {
  std::string Msg;
};
