// The handlers of the two routes and the reply computation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "admission.hpp"
#include "config.hpp"
#include "logger.hpp"

namespace memcache {
class Client;
}

// What a handler hands back to the connection, which writes it after the handler returns.
struct Reply {
  unsigned status = 200;
  std::string body;
  bool error = false;  // error reply: plain text with nosniff; the body ends with a line feed
  bool close = false;  // the connection cannot go on (body unreadable or too large)
};

// An error reply: `text` followed by one line feed.
Reply ErrorReply(unsigned status, std::string_view text, bool close = false);

// How reading a request body went.
struct BodyResult {
  enum class Status { Ok, Broken, TooLarge } status = Status::Ok;
  std::string bytes;
};

// The body of the current request, read on demand: the handler of "/" reads it first thing, and
// only then does a client that asked for it get the interim 100 (Continue).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual boost::asio::awaitable<BodyResult> ReadAll() = 0;
};

// What start-up made and every request shares; never replaced once serving begins.
struct ServiceContext {
  const Config& config;          // settings read at start-up
  Logger& mylog;                 // the service logger
  InFlightCounter& ReqCount;     // message requests inside the service
  memcache::Client* mc;          // the cache client
  std::int64_t MemcacheEnabled;  // 1 when the start-up probe succeeded
};

// The handler of "/": decides, admits at most `maxConns` messages at once, and answers.
class limitHandler {
 public:
  limitHandler(std::int64_t maxConns, const ServiceContext& ctx);

  boost::asio::awaitable<Reply> ServeHTTP(RequestBody& body);

 private:
  boost::asio::awaitable<Reply> ServeMessage(std::string msg);

  const ServiceContext& ctx_;
  TokenPool connc_;  // admission slots; full at start
};

std::unique_ptr<limitHandler> NewLimitHandler(std::int64_t maxConns, const ServiceContext& ctx);

// The digest of `mykey`, returned after the delay: long while caching is off, else the one the
// cache lookup chooses.
boost::asio::awaitable<std::string> CalcResp(const ServiceContext& ctx, std::string mykey,
                                             std::int64_t memcache_enabled);

// The handler of "/healthcheck": the number of message requests inside, never waiting.
Reply healthCheckHandler(const ServiceContext& ctx);
