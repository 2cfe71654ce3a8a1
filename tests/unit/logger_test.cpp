// The line writer: a descriptor that takes no more data holds up only the coroutines whose lines
// wait for it, never the thread they run on, and every line still goes out whole and in order; a
// log file that takes a line only in part gets none of it; a line one descriptor refuses still
// goes to the others, and is counted; a diagnostic that repeats while its line waits is counted,
// not queued.
#include "logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io_loop.hpp"
#include "line_writer.hpp"
#include "repeating_diagnostic.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The first-drop callback of a counted descriptor: how often it was called, and with which error.
struct FirstDrops {
  int calls = 0;
  int error = 0;
  std::function<void(int)> Callback() {
    return [this](int e) {
      ++calls;
      error = e;
    };
  }
};

// A pipe of the smallest size the kernel allows, whose write end may be made non-blocking.
struct SmallPipe {
  std::array<int, 2> fd{-1, -1};
  explicit SmallPipe(bool blocking) {
    EXPECT_EQ(::pipe(fd.data()), 0);
    ::fcntl(fd[1], F_SETPIPE_SZ, 4096);
    if (!blocking) ::fcntl(fd[1], F_SETFL, ::fcntl(fd[1], F_GETFL) | O_NONBLOCK);
  }
  ~SmallPipe() {
    for (int f : fd) ::close(f);
  }
  // Reads until `n` bytes have come, or 5 s without data.
  std::string Read(std::size_t n) const {
    std::string out;
    char chunk[65536];
    while (out.size() < n) {
      pollfd p{fd[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t got = ::read(fd[0], chunk, sizeof chunk);
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }
};

std::string TempFileText(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

// Writes `line` and marks `done` once it has gone out.
asio::awaitable<void> WriteAndMark(LineWriter& writer, std::string line, std::span<const int> fds,
                                   std::atomic<bool>& done) {
  // Named first: g++ 12 moves a braced temporary into the coroutine frame bytewise, so one that
  // holds a short string and lives across a co_await frees a pointer into that frame.
  PendingLine pending{&writer, fds, std::move(line)};
  co_await std::move(pending).Written();
  done = true;
}

// Writes `lines` to `fds` as one batch: they are queued while the writer is held up by a line to
// a pipe nobody reads, which is then read, so the writer finds them all waiting at once. Returns
// once every line has gone out; `during` runs meanwhile (a reader of `fds`, say). The completions
// run on `io`, which must outlive the writer: its thread may still be posting the last of them.
void WriteInOneBatch(asio::io_context& io, LineWriter& writer,
                     const std::vector<std::string>& lines, std::span<const int> fds,
                     const std::function<void()>& during = {}) {
  SmallPipe gate(true);
  const std::string full(4096, 'g');
  ASSERT_EQ(::write(gate.fd[1], full.data(), full.size()), 4096);
  const std::array<int, 1> gate_fd{gate.fd[1]};
  std::atomic<bool> gate_done = false;
  asio::co_spawn(io, WriteAndMark(writer, "gate\n", gate_fd, gate_done), asio::detached);
  std::vector<std::unique_ptr<std::atomic<bool>>> done;
  for (const std::string& line : lines) {
    done.push_back(std::make_unique<std::atomic<bool>>(false));
    asio::co_spawn(io, WriteAndMark(writer, line, fds, *done.back()), asio::detached);
  }
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(Eventually([&] { return writer.Waiting() == lines.size() + 1; }));
  std::thread reader;
  if (during) reader = std::thread(during);
  EXPECT_EQ(gate.Read(full.size() + 5), full + "gate\n");
  runner.join();
  if (reader.joinable()) reader.join();
  EXPECT_TRUE(gate_done);
  for (const auto& d : done) EXPECT_TRUE(*d);
}

// Writes `n` lines "<w> <i>" one after another, each once the one before it has gone out.
asio::awaitable<void> WriteNumbered(LineWriter& writer, std::span<const int> fds, int w, int n,
                                    std::atomic<int>& completed) {
  for (int i = 0; i < n; ++i) {
    PendingLine pending{&writer, fds, std::to_string(w) + " " + std::to_string(i) + "\n"};
    co_await std::move(pending).Written();
    ++completed;
  }
}

}  // namespace

// Lines of every length in one batch to a pipe that takes a few KiB at a time: each write stops
// somewhere inside a line, and the next one goes on from there, so the reader sees every line
// whole and in order.
TEST(LineWriterBatch, WritesThatStopInsideALineGoOnFromThere) {
  SmallPipe pipe(false);
  const std::array<int, 1> fds{pipe.fd[1]};
  std::vector<std::string> lines;
  std::string expected;
  for (std::size_t i = 0; i < 60; ++i) {
    std::string line = std::to_string(i);
    line.append(i * 97 % 3000, 'x').push_back('\n');
    lines.push_back(std::move(line));
    expected += lines.back();
  }
  asio::io_context io(1);
  LineWriter writer;
  std::string got;
  WriteInOneBatch(io, writer, lines, fds, [&] { got = pipe.Read(expected.size()); });
  EXPECT_EQ(got, expected);
}

// Both ways a pipe can be handed over: blocking, and non-blocking (EAGAIN is waited out).
class LineWriterStall : public ::testing::TestWithParam<bool> {};

TEST_P(LineWriterStall, FullPipeHoldsUpOnlyTheLinesThatWaitForIt) {
  SmallPipe pipe(GetParam());
  const std::array<int, 1> fds{pipe.fd[1]};
  asio::io_context io(1);  // outlives the writer, whose thread posts completions to it
  LineWriter writer;
  const std::string big(200'000, 'b');
  const std::string first = "first " + big + "\n", second = "second\n";

  // Read here while the io_context's thread writes them.
  std::atomic<bool> first_done = false, second_done = false;
  std::atomic<std::int64_t> timer_late_ms = -1;
  asio::co_spawn(io, WriteAndMark(writer, first, fds, first_done), asio::detached);
  asio::co_spawn(io, WriteAndMark(writer, second, fds, second_done), asio::detached);
  // The thread that awaits the lines keeps running everything else on time.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 200ms);
        const auto due = std::chrono::steady_clock::now() + 200ms;
        co_await timer.async_wait(asio::use_awaitable);
        const auto late = std::chrono::steady_clock::now() - due;
        timer_late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  std::this_thread::sleep_for(500ms);
  EXPECT_GE(timer_late_ms, 0);    // fired...
  EXPECT_LT(timer_late_ms, 250);  // ...on time, give or take a busy machine
  EXPECT_FALSE(first_done);
  EXPECT_FALSE(second_done);
  EXPECT_EQ(pipe.Read(first.size() + second.size()), first + second);
  runner.join();  // the io_context runs out of work once both lines have gone out
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_done);
}

INSTANTIATE_TEST_SUITE_P(Pipes, LineWriterStall, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Blocking" : "NonBlocking"; });

TEST(Logger, LineGoesToEachDescriptorWhateverAnotherDidWithIt) {
  std::FILE* a = std::tmpfile();
  std::FILE* b = std::tmpfile();
  ASSERT_TRUE(a && b);
  LineWriter writer;
  {
    Logger both(writer, {::fileno(a), ::fileno(b)}, "[T] ");
    both.Println("one");
    both.Println("two");
  }
  {
    Logger broken(writer, {-1, ::fileno(b)}, "[T] ");  // the first write fails (EBADF)
    broken.Println("lost");
  }
  const std::string text_a = TempFileText(a), text_b = TempFileText(b);
  const char* line = "\\[T\\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_TRUE(std::regex_match(text_a, std::regex(std::string(line) + "one\n" + line + "two\n")))
      << text_a;
  // The descriptor after the one that failed still gets the line.
  ASSERT_EQ(text_b.substr(0, text_a.size()), text_a);
  EXPECT_TRUE(
      std::regex_match(text_b.substr(text_a.size()), std::regex(std::string(line) + "lost\n")))
      << text_b;
  std::fclose(a);
  std::fclose(b);
}

// A batch to an output that refuses every line (a full disk) and to a log file: the file gets every
// line, in order, and the refused ones are counted for the output alone, told once.
TEST(LineWriterBatch, LinesOneDescriptorRefusesStillGoToTheNext) {
  const int full = ::open("/dev/full", O_WRONLY);
  std::FILE* file = std::tmpfile();
  ASSERT_TRUE(full >= 0 && file);
  const std::array<int, 2> fds{full, ::fileno(file)};
  asio::io_context io(1);  // outlives the writer, whose thread posts completions to it
  LineWriter writer;
  FirstDrops first;
  writer.CountDrops(full, first.Callback());
  writer.KeepWhole(::fileno(file), [](int) { ADD_FAILURE() << "the file refused a line"; });
  WriteInOneBatch(io, writer, {"one\n", "two\n", "three\n"}, fds);
  EXPECT_EQ(TempFileText(file), "one\ntwo\nthree\n");
  EXPECT_EQ(writer.Dropped(full), 3u);
  EXPECT_EQ(writer.Dropped(::fileno(file)), 0u);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.error, ENOSPC);
  ::close(full);
  std::fclose(file);
}

// An action between lines (a log file reopened) sees every line queued before it written and none
// of the later ones: a descriptor replaced there sends the earlier lines to the old file, the
// later ones to the new, each whole, and the line it returns stands between them.
TEST(LineWriter, AnActionBetweenLinesSplitsThemWhereItWasQueued) {
  std::FILE* old_file = std::tmpfile();
  std::FILE* new_file = std::tmpfile();
  ASSERT_TRUE(old_file && new_file);
  const int log = ::dup(::fileno(old_file));  // the number every line names
  const std::array<int, 1> fds{log};
  asio::io_context io(1);  // outlives the writer, whose thread posts completions to it
  LineWriter writer;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  std::string before, after;
  for (int i = 0; i < 100; ++i) before += lines[static_cast<std::size_t>(i)];
  for (int i = 100; i < 200; ++i) after += lines[static_cast<std::size_t>(i)];
  for (int i = 0; i < 100; ++i)
    writer.Post(lines[static_cast<std::size_t>(i)], fds, io.get_executor(), [] {});
  writer.Between([&] {
    EXPECT_GE(::dup2(::fileno(new_file), log), 0);
    return LineWriter::Line{"switched\n", fds};
  });
  for (int i = 100; i < 200; ++i)
    writer.Post(lines[static_cast<std::size_t>(i)], fds, io.get_executor(), [] {});
  writer.WriteNow("end\n", fds);  // all of the above has gone out
  EXPECT_EQ(TempFileText(old_file), before);
  EXPECT_EQ(TempFileText(new_file), "switched\n" + after + "end\n");
  ::close(log);
  std::fclose(old_file);
  std::fclose(new_file);
}

// Writers that wait after each batch for more lines, and one that does not: lines that keep
// coming from coroutines on two threads each go out whole, each coroutine's in its own order, and
// every one completes; lines queued while the writer waits are taken after it, and a caller that
// blocks on its line cuts the wait short instead of being left behind it.
class LineWriterLinger : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(LineWriterLinger, LinesThatKeepComingAllGoOutInOrder) {
  std::FILE* file = std::tmpfile();
  ASSERT_TRUE(file);
  const std::array<int, 1> fds{::fileno(file)};
  constexpr int kWriters = 8, kLines = 150;
  std::atomic<int> completed = 0;
  {
    asio::io_context io(2);  // outlives the writer, whose thread posts completions to it
    LineWriter writer(GetParam());
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(io, WriteNumbered(writer, fds, w, kLines, completed), asio::detached);
    }
    std::thread a([&] { io.run(); }), b([&] { io.run(); });
    a.join();
    b.join();
    writer.WriteNow("end\n", fds);
  }
  EXPECT_EQ(completed, kWriters * kLines);
  std::istringstream text(TempFileText(file));
  std::array<int, kWriters> next{};
  std::string line;
  int lines = 0;
  while (std::getline(text, line) && line != "end") {
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &w, &i), 2) << line;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(w)]++) << line;
    ++lines;
  }
  EXPECT_EQ(lines, kWriters * kLines);
  EXPECT_EQ(line, "end");
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Waits, LineWriterLinger,
                         ::testing::Values(std::chrono::microseconds(0),
                                           std::chrono::microseconds(200)),
                         [](const auto& info) {
                           return "Us" + std::to_string(info.param.count());
                         });

// The accept loop's diagnostic while standard error takes nothing: reports from two threads never
// wait and never queue a second line; the count of repeats follows the pending line once it is out,
// and after that the diagnostic writes again.
TEST(RepeatingDiagnostic, RepeatsWhileItsLineIsPendingBecomeOneCountLine) {
  SmallPipe pipe(true);
  const std::string stalled(4096, '#');  // the pipe's whole buffer: the reader has stopped
  ASSERT_EQ(::write(pipe.fd[1], stalled.data(), stalled.size()), 4096);
  IoLoop loop;  // the loops' threads, where the completions of the lines run
  std::optional<LineWriter> writer(std::in_place);
  Logger logger(*writer, {pipe.fd[1]}, "");
  RepeatingDiagnostic diagnostic(logger, "e");
  const auto report = [&](const char* line) {
    for (int i = 0; i < 50; ++i) diagnostic.Report(line, loop.ctx().get_executor());
  };
  std::thread other(report, "e: a");
  report("e: b");
  other.join();  // every report has returned with the first line still pending

  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string first = stamp + "e: [ab]\n", count = stamp + "e repeated 99 more times\n";
  const std::size_t stamped = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::string out = pipe.Read(stalled.size() + stamped + 5 + stamped + 25);
  EXPECT_TRUE(std::regex_match(out.substr(stalled.size()), std::regex(first + count))) << out;

  // The count line's completion makes it idle again (it runs on the loop at once; a busy machine
  // gets ample time).
  std::this_thread::sleep_for(500ms);
  diagnostic.Report("e: again", loop.ctx().get_executor());
  out = pipe.Read(stamped + 9);
  EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "e: again\n"))) << out;

  // Nothing may still run when the diagnostic goes: the writer's thread ends once its last
  // completion is posted, and the loop runs what was posted before this empty task.
  writer.reset();
  loop.Await([]() -> asio::awaitable<void> { co_return; }());
}

namespace {

// A log file under a file size limit: past it a write stops short, then fails with EFBIG, as one
// on a full disk stops short, then fails with ENOSPC.
struct WholeLinesCase {
  const char* name;
  std::size_t room;     // bytes the limit leaves after what the file holds
  std::size_t written;  // of the two lines written under the limit, those that go in
  bool batched;         // the two go out together, in one batch
};

class WholeLines : public ::testing::TestWithParam<WholeLinesCase> {};

std::string FileText(int fd) {
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace

TEST_P(WholeLines, LineThatDoesNotFitIsLeftOutWholeAndCounted) {
  const WholeLinesCase& c = GetParam();
  char path[] = "/tmp/whole_lines_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ::fcntl(fd, F_SETFL, O_APPEND);
  const std::array<int, 1> fds{fd};
  const std::string start = "start\n", line = "a line of thirty-two bytes, ok!\n",
                    after = "after\n";
  ASSERT_EQ(::write(fd, start.data(), start.size()), 6);

  asio::io_context io(1);  // outlives the writer, whose thread posts completions to it
  LineWriter writer;
  FirstDrops first;
  writer.KeepWhole(fd, first.Callback());
  std::signal(SIGXFSZ, SIG_IGN);  // the limit fails the write instead of ending the process
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = start.size() + c.room;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  if (c.batched) {
    WriteInOneBatch(io, writer, {line, line}, fds);
  } else {
    writer.WriteNow(line, fds);
    writer.WriteNow(line, fds);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  writer.WriteNow(after, fds);  // room again: in whole, right after the last whole line

  std::string expected = start;
  for (std::size_t i = 0; i < c.written; ++i) expected += line;
  EXPECT_EQ(FileText(fd), expected + after);
  EXPECT_EQ(writer.Dropped(fd), 2 - c.written);
  EXPECT_EQ(first.calls, c.written < 2 ? 1 : 0);  // told once, however many are left out
  EXPECT_EQ(first.error, c.written < 2 ? EFBIG : 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Room, WholeLines,
    ::testing::Values(WholeLinesCase{"ForBoth", 64, 2, false},
                      WholeLinesCase{"ForOneAndAPart", 32 + 5, 1, false},
                      WholeLinesCase{"ForAPart", 5, 0, false}, WholeLinesCase{"None", 0, 0, false},
                      WholeLinesCase{"ForBothInOneBatch", 64, 2, true},
                      WholeLinesCase{"ForOneAndAPartInOneBatch", 32 + 5, 1, true},
                      WholeLinesCase{"ForAPartInOneBatch", 5, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });
