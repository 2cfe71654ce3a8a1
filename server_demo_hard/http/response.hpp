// The status line and header block of every reply, written by hand: it is built once per
// request, and a general-purpose serializer costs more than the reply itself on the fast routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ResponseHead {
  unsigned status = 200;
  unsigned version = 11;          // of the request: 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string_view date;          // HttpDate()
  bool plain_text = false;        // Content-Type: text/plain; charset=utf-8
  std::string_view content_type;  // another Content-Type, in place of plain text, when not empty
  bool nosniff = false;           // X-Content-Type-Options: nosniff
  std::string_view location;      // Location, when not empty
  std::string_view allow;         // Allow, when not empty: the methods a 405's target takes
  std::size_t content_length = 0;
  bool keep_alive = true;  // the connection stays open after this reply
  // Seconds a kept-alive connection may stay idle, told to the client ("Keep-Alive: timeout=N"), so
  // that it stops reusing the connection before the service closes it; 0: no limit, nothing said.
  std::int64_t keep_alive_timeout = 0;
};

// "HTTP/1.1 200 OK\r\n" and the fields Date, Content-Type, X-Content-Type-Options, Location,
// Allow, Content-Length and Connection (only where the version's default does not already say what
// happens to the connection), Keep-Alive when a kept-alive connection has an idle limit, then the
// blank line.
std::string FormatResponseHead(const ResponseHead& head);

// "Tue, 15 Dec 2026 05:10:24 GMT" for the current second. The view stays valid on the calling
// thread until its next call.
std::string_view HttpDate();
