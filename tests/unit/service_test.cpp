// The whole service in-process: started on 127.0.0.1:0 with a log directory of its own and waits
// of a few hundred milliseconds, talked to over loopback sockets as a client would, and stopped.
// What the end-to-end tests check with the real binary and its real 5 s and 20 s waits, checked
// here in seconds: the replies and their lines, admission, the 503, the health count, the drain and
// the metrics. Timings are checked by their lower bounds; the upper bounds are loose, for a busy
// machine.
#include "service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "encryption.hpp"
#include "log_file.hpp"
#include "memcached_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- A loopback client ------------------------------------------------------------------------

// A reply as a client read it, and when.
struct Answer {
  int status = 0;      // 0: no reply (refused, closed before a reply, timed out)
  std::string head{};  // status line and headers, lower case
  std::string body{};
  Clock::time_point started{};  // before the connect
  Clock::time_point ended{};    // the connection closed by the service
  milliseconds Took() const { return std::chrono::duration_cast<milliseconds>(ended - started); }
};

int Connect(std::uint16_t port, milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{.tv_sec = limit.count() / 1000, .tv_usec = (limit.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a connection of its own and reads until the service closes it, each read
// within `limit`.
Answer Exchange(std::uint16_t port, const std::string& request, milliseconds limit = 10s) {
  Answer answer{.started = Clock::now()};
  const int fd = Connect(port, limit);
  if (fd < 0) return answer;
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n < 0) got.clear();  // timed out or reset: not a reply the service finished
  }
  ::close(fd);
  answer.ended = Clock::now();
  const std::size_t end_of_head = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 ") || end_of_head == std::string::npos) return answer;
  answer.status = std::atoi(got.c_str() + 9);
  for (std::size_t i = 0; i < end_of_head; ++i) {
    answer.head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(got[i]))));
  }
  answer.body = got.substr(end_of_head + 4);
  return answer;
}

std::string Post(const std::string& body, bool close = true) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" +
         body;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string MessageBody(const std::string& msg) {
  return R"({"msg":")" + msg + R"("})";
}

// A message sent in the background.
std::future<Answer> SendMessage(std::uint16_t port, const std::string& msg) {
  return std::async(std::launch::async,
                    [port, msg] { return Exchange(port, Post(MessageBody(msg))); });
}

bool Refused(std::uint16_t port) {
  const int fd = Connect(port, 2s);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// Polls `condition` every 10 ms for at most `limit`; its last answer.
bool Within(milliseconds limit, const std::function<bool()>& condition) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The value of one series of a /metrics text (`name{labels}` as exposed), or -1 when it is not
// there.
double Series(const std::string& metrics, const std::string& series) {
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output sent to a file for a test's length, so its console lines can be read; what it
// caught is echoed to the real standard output at the end, so nothing printed there is lost.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    const std::string caught = ReadFile(path_);
    std::fwrite(caught.data(), 1, caught.size(), stdout);
    std::fflush(stdout);
  }
  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// ---- The service under test -------------------------------------------------------------------

class ServiceTest : public ::testing::Test {
 protected:
  // How a test's service is made.
  struct Setup {
    ServiceTimings timings{};
    bool admin = false;                                   // an admin listener on 127.0.0.1:0
    std::string cache_port = std::to_string(FreePort());  // nothing listens there: caching off
  };

  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the binary: a gone client only fails a write
    char dir[] = "/tmp/service_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    capture_ = std::make_unique<StdoutCapture>(dir_ + "/stdout");
  }

  void TearDown() override {
    StopService();
    capture_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartService(Setup setup) {
    Result<Config> config = DecodeConfig(
        "[Memcache_server]\nMemcache_host = \"127.0.0.1\"\n"
        "Memcache_port = \"" +
            setup.cache_port + "\"\n[Default]\nLog_path = \"" + dir_ + "\"\n",
        "service_test");
    ASSERT_TRUE(config) << config.error();
    config->Default.Listen_addr = "127.0.0.1:0";
    if (setup.admin) config->Default.Admin_addr = "127.0.0.1:0";
    Result<int> logfd = OpenLogFile(dir_);
    ASSERT_TRUE(logfd) << logfd.error();
    service_ = std::make_unique<Service>(std::move(*config), *logfd,
                                         ServiceOptions{.timings = setup.timings});
    const Result<void> started = service_->Start();
    ASSERT_TRUE(started) << started.error();
    port_ = service_->Port();
    ASSERT_NE(port_, 0);
    run_ = std::async(std::launch::async, [service = service_.get()] { return service->Run(); });
  }

  // Run's exit status once it has returned, within `limit`; -1 while it has not.
  int RunStatus(milliseconds limit) {
    return run_.wait_for(limit) == std::future_status::ready ? run_.get() : -1;
  }

  // Stops and takes the service apart; what its clients still wait for ends with the connection.
  void StopService() {
    if (!service_) return;
    service_->Stop();
    if (run_.valid() && run_.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "Run did not return within 10 s of Stop\n");
      std::abort();
    }
    service_.reset();
  }

  Answer Health() { return Exchange(port_, Get("/healthcheck")); }
  std::string Metrics() { return Exchange(service_->AdminPort(), Get("/metrics")).body; }

  // The messages of server.log, without their tag and stamp ("[Server] YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(ReadFile(dir_ + "/server.log"))) {
      messages.push_back(line.size() > 29 ? line.substr(29) : line);
    }
    return messages;
  }
  std::vector<std::string> Console() const { return Lines(capture_->Text()); }

  std::string dir_;
  std::unique_ptr<StdoutCapture> capture_;
  std::unique_ptr<Service> service_;
  std::future<int> run_;
  std::uint16_t port_ = 0;
};

ServiceTimings Delayed(milliseconds delay) {
  return ServiceTimings{.message = {.uncached_delay = delay}};
}

// ---- Replies ----------------------------------------------------------------------------------

// With the build-time waits: none of these waits for anything. Start-up's lines come first.
TEST_F(ServiceTest, AnswersAtOnceWithTheirLines) {
  Setup setup;
  const std::string cache_port = setup.cache_port;
  ASSERT_NO_FATAL_FAILURE(StartService(setup));
  const struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {Get("/"), 200, "Hello World"},
      {Post(R"({"refund_id":"r-42"})"), 200, "Success Get Refund ID"},
      {Post(R"({"msg":5})"), 400, "ERROR : JSON FORMAT ERROR!\n"},
      {Post("{}"), 400, "400 : msg is null!\n"},
      {Post("not json"), 400, "400 : ERROR : REFUND JSON FORMAT ERROR!\n"},
  };
  for (const auto& c : cases) {
    const Answer answer = Exchange(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.body) << c.request;
    EXPECT_LT(answer.Took(), SleepLongTime / 2) << c.request;
  }
  const std::vector<std::string> expected = {
      "connect 127.0.0.1:" + cache_port + ": Connection refused", "Launch Server Successfully!",
      "Hello World!", "Refund ID: r-42"};
  EXPECT_EQ(LogMessages(), expected);
}

TEST_F(ServiceTest, MessageGetsItsDigestAfterTheDelay) {
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = Delayed(300ms)}));
  const Answer answer = Exchange(port_, Post(MessageBody("hello")));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, CalcHmac("hello"));
  EXPECT_GE(answer.Took(), 300ms);
  EXPECT_EQ(Count(Console(), "New connection coming..."), 1u);
  EXPECT_EQ(LogMessages().back(), "Launch Server Successfully!") << "a message logs no line";
}

// With a real memcached: a message answered before waits the short delay.
TEST_F(ServiceTest, MessageAnsweredBeforeWaitsTheShortDelay) {
  MemcachedProcess memcached;
  const std::string cache_port = std::to_string(FreePort());
  ASSERT_TRUE(memcached.Start({"-l", "127.0.0.1", "-p", cache_port}, "127.0.0.1:" + cache_port));
  const ServiceTimings timings{.message = {.cached = {.short_delay = 100ms, .long_delay = 800ms}}};
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = timings, .cache_port = cache_port}));
  EXPECT_EQ(LogMessages().front(), "Launch Server Successfully!") << "the probe succeeded";
  const Answer first = Exchange(port_, Post(MessageBody("twice")));
  const Answer second = Exchange(port_, Post(MessageBody("twice")));
  EXPECT_EQ(first.body, CalcHmac("twice"));
  EXPECT_EQ(second.body, CalcHmac("twice"));
  EXPECT_GE(first.Took(), 800ms);
  EXPECT_GE(second.Took(), 100ms);
  EXPECT_LT(second.Took(), 800ms) << "answered before: the short delay, not the long one";
}

// ---- Admission --------------------------------------------------------------------------------

// Five holders arrive 80 ms apart, then three waiters. Waiter k can only get holder k's slot, so
// it cannot be answered sooner than two delays after holder k was sent; a waiter served out of
// turn would take an earlier holder's slot and come sooner.
TEST_F(ServiceTest, FiveAtOnceAndTheRestInArrivalOrder) {
  constexpr milliseconds kDelay = 1000ms;
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = Delayed(kDelay), .admin = true}));
  std::vector<std::future<Answer>> holders, waiters;
  for (int i = 0; i < 5; ++i) {
    holders.push_back(SendMessage(port_, "holder" + std::to_string(i)));
    const std::string inside = "Request Count : " + std::to_string(i + 1);
    ASSERT_TRUE(Within(5s, [&] { return Health().body == inside; }));
    std::this_thread::sleep_for(80ms);
  }
  for (int k = 0; k < 3; ++k) {
    waiters.push_back(SendMessage(port_, "waiter" + std::to_string(k)));
    const std::string inside = "Request Count : " + std::to_string(6 + k);
    ASSERT_TRUE(Within(5s, [&] { return Health().body == inside; }));
  }
  const std::string metrics = Metrics();
  EXPECT_EQ(Series(metrics, "server_demo_hard_slots_busy"), 5);
  EXPECT_EQ(Series(metrics, "server_demo_hard_slot_waiters"), 3);
  std::vector<Answer> held;
  for (auto& holder : holders) held.push_back(holder.get());
  for (const Answer& answer : held) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_GE(answer.Took(), kDelay);
  }
  for (std::size_t k = 0; k < waiters.size(); ++k) {
    const Answer answer = waiters[k].get();
    EXPECT_EQ(answer.body, CalcHmac("waiter" + std::to_string(k)));
    EXPECT_GE(answer.ended - held[k].started, 2 * kDelay) << "waiter " << k;
  }
  EXPECT_EQ(Health().body, "Request Count : 0");
  EXPECT_EQ(Count(Console(), "New connection coming..."), 8u);
}

TEST_F(ServiceTest, TurnedAwayWithA503AfterTheAdmissionWait) {
  const ServiceTimings timings{
      .message = {.admission_wait = 300ms, .refusal_pause = 200ms, .uncached_delay = 3s}};
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = timings, .admin = true}));
  std::vector<std::future<Answer>> holders;
  for (int i = 0; i < 5; ++i) holders.push_back(SendMessage(port_, "holder" + std::to_string(i)));
  ASSERT_TRUE(Within(5s, [&] { return Health().body == "Request Count : 5"; }));
  const Answer refused = Exchange(port_, Post(MessageBody("sixth")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 too busy\n");
  EXPECT_GE(refused.Took(), 500ms) << "the admission wait, then the pause";
  EXPECT_LT(refused.Took(), 2500ms) << "long before a slot frees";
  EXPECT_EQ(Health().body, "Request Count : 5");
  const std::string metrics = Metrics();
  EXPECT_EQ(Series(metrics, "server_demo_hard_busy_replies_total"), 1);
  EXPECT_EQ(Series(metrics, R"(server_demo_hard_replies_total{route="message",status="503"})"), 1);
  EXPECT_EQ(Count(Console(), "Up to MAX connection limit..."), 1u);
  // The holders are still inside: stopping takes their waits apart, and their clients get no reply.
  StopService();
  for (auto& holder : holders) EXPECT_EQ(holder.get().status, 0);
}

// ---- Drain ------------------------------------------------------------------------------------

TEST_F(ServiceTest, DrainLetsWhatIsInsideFinishAndReportsIt) {
  constexpr milliseconds kNotice = 500ms;
  ServiceTimings timings = Delayed(800ms);
  timings.drain = {.timeout = 10s, .notice = kNotice};
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = timings}));
  std::vector<std::future<Answer>> inside;
  for (const char* msg : {"one", "two"}) inside.push_back(SendMessage(port_, msg));
  ASSERT_TRUE(Within(5s, [&] { return Health().body == "Request Count : 2"; }));
  const auto drain_started = Clock::now();
  service_->Drain();
  ASSERT_TRUE(Within(1s, [&] { return Health().status == 503; }));
  // During the notice a new connection is served, and closed after its reply.
  const Answer during = Exchange(port_, Post(R"({"refund_id":"late"})", false), 3s);
  EXPECT_EQ(during.status, 200);
  EXPECT_NE(during.head.find("connection: close"), std::string::npos) << during.head;
  EXPECT_TRUE(Within(3s, [&] { return Refused(port_); }));
  EXPECT_GE(Clock::now() - drain_started, kNotice);
  EXPECT_EQ(RunStatus(10s), 0);
  EXPECT_EQ(inside[0].get().body, CalcHmac("one"));
  EXPECT_EQ(inside[1].get().body, CalcHmac("two"));
  const std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(Count(messages, "Refund ID: late"), 1u);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Draining: "); }));
  EXPECT_EQ(messages.back(), "Drained: every request finished");
}

// Five messages hold their slots for the build-time 5 s and a sixth waits for one: all six are
// still inside at the timeout. Stopping then takes apart holders and a waiter alike.
TEST_F(ServiceTest, DrainCutShortAtItsTimeoutReportsTheCut) {
  ServiceTimings timings;
  timings.drain = {.timeout = 1300ms, .notice = 100ms};
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = timings}));
  std::vector<std::future<Answer>> cut;
  for (int i = 0; i < 6; ++i) cut.push_back(SendMessage(port_, "cut" + std::to_string(i)));
  ASSERT_TRUE(Within(5s, [&] { return Health().body == "Request Count : 6"; }));
  const auto drain_started = Clock::now();
  service_->Drain();
  EXPECT_EQ(RunStatus(5s), 1);
  EXPECT_GE(Clock::now() - drain_started, 1300ms);
  EXPECT_EQ(LogMessages().back(), "Drain cut short at Drain_timeout (1 s): 6 requests cut");
  StopService();
  for (auto& request : cut) EXPECT_EQ(request.get().status, 0) << "a request cut gets no reply";
}

// ---- Metrics ----------------------------------------------------------------------------------

TEST_F(ServiceTest, MetricsCountTheRepliesByRoute) {
  ASSERT_NO_FATAL_FAILURE(StartService({.timings = Delayed(200ms), .admin = true}));
  ASSERT_NE(service_->AdminPort(), 0);
  ASSERT_NE(service_->AdminPort(), port_);
  EXPECT_EQ(Exchange(port_, Get("/")).status, 200);
  EXPECT_EQ(Exchange(port_, Post(R"({"refund_id":"m"})")).status, 200);
  EXPECT_EQ(Exchange(port_, Post(MessageBody("counted"))).status, 200);
  EXPECT_EQ(Health().status, 200);
  EXPECT_EQ(Health().status, 200);
  const std::string metrics = Metrics();
  const struct {
    std::string series;
    double value;
  } expected[] = {
      {R"(server_demo_hard_replies_total{route="greeting",status="200"})", 1},
      {R"(server_demo_hard_replies_total{route="refund",status="200"})", 1},
      {R"(server_demo_hard_replies_total{route="message",status="200"})", 1},
      {R"(server_demo_hard_replies_total{route="health",status="200"})", 2},
      {R"(server_demo_hard_replies_total{route="message",status="503"})", 0},
      {"server_demo_hard_slot_wait_seconds_count", 1},
      {"server_demo_hard_requests_in_flight", 0},
      {"server_demo_hard_cache_enabled", 0},
  };
  for (const auto& e : expected) EXPECT_EQ(Series(metrics, e.series), e.value) << e.series;
}

}  // namespace
