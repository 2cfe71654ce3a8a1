// The reply head written by hand, and the Date header's text for the current second.
#include "response.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <string_view>

namespace {

constexpr std::size_t kHttpDateLength = 29;  // "Tue, 15 Dec 2026 05:10:24 GMT"

// Appends `value` in decimal.
void AppendNumber(std::string& out, std::size_t value) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, end);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string FormatResponseHead(const ResponseHead& head) {
  namespace http = boost::beast::http;
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(head.status));
  std::string out;
  out.reserve(160 + head.location.size() + head.allow.size());
  out.append("HTTP/");
  AppendNumber(out, head.version / 10);
  out.push_back('.');
  AppendNumber(out, head.version % 10);
  out.push_back(' ');
  AppendNumber(out, head.status);
  out.push_back(' ');
  out.append(reason).append("\r\n");
  AppendField(out, "Date", head.date);
  if (!head.content_type.empty()) {
    AppendField(out, "Content-Type", head.content_type);
  } else if (head.plain_text) {
    AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  }
  if (head.nosniff) AppendField(out, "X-Content-Type-Options", "nosniff");
  if (!head.location.empty()) AppendField(out, "Location", head.location);
  if (!head.allow.empty()) AppendField(out, "Allow", head.allow);
  out.append("Content-Length: ");
  AppendNumber(out, head.content_length);
  out.append("\r\n");
  // HTTP/1.1 keeps the connection unless told otherwise; HTTP/1.0 closes it unless told.
  if (head.version >= 11 && !head.keep_alive) AppendField(out, "Connection", "close");
  if (head.version < 11 && head.keep_alive) AppendField(out, "Connection", "keep-alive");
  if (head.keep_alive && head.keep_alive_timeout > 0) {
    out.append("Keep-Alive: timeout=");
    AppendNumber(out, static_cast<std::size_t>(head.keep_alive_timeout));
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

namespace {

// Writes `value` as `width` decimal digits, zero-padded, at `out`.
char* PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

}  // namespace

namespace {

// Formatted by hand from the calendar arithmetic of <chrono> rather than with gmtime_r and
// strftime, which take the C library's time-zone lock. The names are the fixed English ones the
// format requires whatever the locale.
void FormatHttpDate(std::chrono::sys_seconds now, char* out) {
  namespace chrono = std::chrono;
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto day = chrono::floor<chrono::days>(now);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{now - day};
  char* p = std::copy_n(kDays.data() + chrono::weekday{day}.c_encoding() * 3, 3, out);
  *p++ = ',';
  *p++ = ' ';
  p = PutDigits(p, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  *p++ = ' ';
  p = std::copy_n(kMonths.data() + (static_cast<unsigned>(date.month()) - 1) * 3, 3, p);
  *p++ = ' ';
  p = PutDigits(p, static_cast<int>(date.year()), 4);
  *p++ = ' ';
  p = PutDigits(p, static_cast<int>(time.hours().count()), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<int>(time.minutes().count()), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<int>(time.seconds().count()), 2);
  std::copy_n(" GMT", 4, p);
}

}  // namespace

// Every reply carries the date, and one second sees thousands of replies: each thread formats
// the text once per second and hands out a view of it.
std::string_view HttpDate() {
  struct Cached {
    std::chrono::sys_seconds second{};
    char text[kHttpDateLength] = {};
  };
  thread_local Cached cached;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != cached.second || cached.text[0] == 0) {
    FormatHttpDate(now, cached.text);
    cached.second = now;
  }
  return {cached.text, kHttpDateLength};
}
