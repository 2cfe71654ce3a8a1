// A real memcached for the tests that need one: a process of the test's own on a loopback port,
// and a port that nothing listens on for the tests that need caching off.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memcache_client.hpp"

extern char** environ;

// A loopback port that nothing listens on (at the moment of asking).
inline unsigned short FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A memcached process of the test's own, killed at the end.
class MemcachedProcess {
 public:
  MemcachedProcess() = default;
  MemcachedProcess(const MemcachedProcess&) = delete;
  MemcachedProcess& operator=(const MemcachedProcess&) = delete;
  ~MemcachedProcess() { Stop(); }

  // Starts memcached with `args` and waits (up to 5 s) until a client can connect to `address`.
  bool Start(const std::vector<std::string>& args, const std::string& address) {
    std::vector<std::string> argv_text = {"/usr/bin/memcached", "-u", "root", "-U", "0"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    return pid_ > 0 && WaitReady(address);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static bool WaitReady(const std::string& address) {
    const auto server = memcache::ResolveServer(address);
    if (!server) return false;
    boost::asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      boost::asio::generic::stream_protocol::socket socket(io);
      boost::system::error_code ec;
      socket.connect(server->endpoint, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid_ = -1;
};
