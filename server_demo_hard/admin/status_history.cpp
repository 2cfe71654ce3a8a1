// The ring of status samples and its JSON text.
#include "status_history.hpp"

#include <cstdio>

// Keeps the newest 300 samples in a fixed array and writes them, with the service's facts, as one
// JSON object. Push overwrites in a circle, operator[] turns an age-ordered index into an array
// slot, and StatusJson walks that index from 0, so the text runs from oldest to newest whatever
// slot the ring has reached. The size stops growing at the capacity, and from then on each push
// drops the oldest sample. The ring takes no lock, so pushing and reading must not overlap.
void SampleRing::Push(const StatusSample& sample) {
  samples_[next_] = sample;
  next_ = (next_ + 1) % kCapacity;
  if (size_ < kCapacity) ++size_;
}

const StatusSample& SampleRing::operator[](std::size_t i) const {
  // Adding kCapacity before subtracting keeps the unsigned sum from wrapping below zero. With 5
  // samples held, next_ is 5 and index 0 gives 300 % 300 = 0; in a full ring with next_ at 5,
  // index 0 gives slot 5, the oldest, and index 299 gives slot 4, the newest.
  return samples_[(next_ + kCapacity - size_ + i) % kCapacity];
}

namespace {

// A JSON string: quotes, backslashes and control bytes escaped; the configuration's strings are
// valid UTF-8 already.
void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    // These two keep their own character after the backslash; other bytes from 0x20 up, UTF-8
    // sequences included, pass through unchanged.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void AppendNumber(std::string& out, double value, int decimals) {
  char text[48];
  // Fixed notation with the precision taken from the argument, so a Unix time keeps its digits
  // instead of turning into an exponent; 12.345 with one decimal gives a single digit after the
  // point.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  out.append(text);
}

void AppendSample(std::string& out, const StatusSample& s) {
  // The page's script reads these keys by name, so a key renamed here must be renamed there too.
  out.append("{\"t\":");
  AppendNumber(out, s.t, 3);
  out.append(",\"in_flight\":").append(std::to_string(s.in_flight));
  out.append(",\"waiting\":").append(std::to_string(s.waiting));
  out.append(",\"slots_busy\":").append(std::to_string(s.slots_busy));
  out.append(",\"replies_total\":").append(std::to_string(s.replies_total));
  out.append(",\"busy_replies_total\":").append(std::to_string(s.busy_replies_total));
  out.push_back('}');
}

}  // namespace

std::string StatusJson(const StatusFacts& facts, double started, double uptime_seconds,
                       std::string_view drain, const SampleRing& history) {
  std::string out = "{\"version\":";
  AppendString(out, facts.version);
  out.append(",\"started\":");
  AppendNumber(out, started, 0);
  out.append(",\"uptime_seconds\":");
  AppendNumber(out, uptime_seconds, 1);
  out.append(",\"listen\":");
  AppendString(out, facts.listen);
  out.append(",\"admin\":");
  AppendString(out, facts.admin);
  out.append(",\"cache_enabled\":").append(facts.cache_enabled ? "true" : "false");
  out.append(",\"drain\":");
  AppendString(out, drain);
  out.append(",\"history\":[");
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The comma goes before each sample but the first, so an empty history gives [] and no comma
    // trails, which JSON forbids.
    if (i != 0) out.push_back(',');
    AppendSample(out, history[i]);
  }
  out.append("]}\n");
  return out;
}
