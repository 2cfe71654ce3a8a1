// Reading the configuration: names, types, defaults and the errors that stop start-up.
#include "config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;

// Ties seven fields by reference, so two configs compare in one EXPECT_EQ. The tuple points into
// `c`, which must outlive it: pass a named Config, or use the tuple within the same expression. A
// field left out here is not compared by the tests that use this; the drain notice has a test of
// its own.
auto Fields(const Config& c) {
  return std::tie(c.Memcache_server.Memcache_host, c.Memcache_server.Memcache_port,
                  c.Default.Log_path, c.Default.Listen_addr, c.Default.Digest_key,
                  c.Default.Shutdown_word, c.Default.Max_body_size);
}

// Fields other than these three keep Config's own defaults, so a case built on this also checks
// that keys absent from its text are left alone.
Config Base(std::string host, std::string port, std::string log) {
  Config c;
  c.Memcache_server = {std::move(host), std::move(port)};
  c.Default.Log_path = std::move(log);
  return c;
}

// `want` is the whole outcome as Fields sees it, not just what `text` sets.
struct Accepted {
  const char* name;
  std::string text;
  Config want;
};

TEST(DecodeConfig, AcceptsAndFillsFields) {
  const std::vector<Accepted> cases = {
      {"exact names",
       "[Memcache_server]\nMemcache_host = \"h\"\nMemcache_port = \"11211\"\n"
       "[Default]\nLog_path = \"log\"\n",
       Base("h", "11211", "log")},
      {"lower case",
       "[memcache_server]\nmemcache_host = \"h\"\nmemcache_port = \"1\"\n[default]\nlog_path = "
       "\"l\"",
       Base("h", "1", "l")},
      {"capitals",
       "[MEMCACHE_SERVER]\nMEMCACHE_HOST = \"h\"\nMEMCACHE_PORT = \"1\"\n[DEFAULT]\nLOG_PATH = "
       "\"l\"",
       Base("h", "1", "l")},
      // U+017F folds onto s and U+212A onto k; U+0131 (dotless i) folds onto nothing.
      {"folding beyond ASCII",
       "[\"Memcache_\u017Ferver\"]\n\"Memcache_ho\u017Ft\" = \"h\"\n"
       "[Default]\n\"Digest_\u212Aey\" = \"k\"\n\"L\u0131sten_addr\" = \"x\"",
       [] {
         // The port and log path are absent from the text, so they are expected empty. The key
         // with the dotless i counts as unknown, so Listen_addr must keep its default rather than
         // become "x".
         Config c = Base("h", "", "");
         c.Default.Digest_key = "k";
         return c;
       }()},
      {"unknown keys and tables of any type",
       "Log_path = 5\nMemcache_host = [1]\nother = {a = 1}\nwhen = 1979-05-27T07:32:00Z\n"
       "[[servers]]\nx = 1\n[Memcache_server.sub]\ny = true\n"
       "[Default]\nLog_path = \"l\"\nLog_pathx = 1\nextra = [[1], [\"a\"]]\n",
       Base("", "", "l")},
      {"inline tables",
       "Memcache_server = { Memcache_host = \"h\", Memcache_port = \"1\" }\n"
       "Default = { Log_path = \"l\" }",
       Base("h", "1", "l")},
      {"string forms and escapes",
       "[Memcache_server]\nMemcache_host = 'C:\\dir\\n'\nMemcache_port = \"\"\"\n11\\\n   "
       "211\"\"\"\n"
       "[Default]\nLog_path = \"a\\tb\\u00E9\\\\\"\nDigest_key = '''\nmulti\nline'''\n"
       "Shutdown_word = \"nul\\u0000x\"",
       [] {
         // A single-quoted TOML string takes no escapes, so the host keeps its backslashes and the
         // letter n. In the port, the newline after the opening quotes is dropped, and the
         // backslash at the line's end swallows the break and the spaces after it: 11 and 211 join
         // into 11211.
         Config c = Base("C:\\dir\\n", "11211", "a\tb\u00E9\\");
         // Only the newline straight after the opening quotes goes; the inner one stays.
         c.Default.Digest_key = "multi\nline";
         // The s suffix keeps the literal's full length of five characters. Without it the
         // conversion to std::string would stop at the NUL and expect just "nul".
         c.Default.Shutdown_word = "nul\0x"s;
         return c;
       }()},
      {"empty file", "", Config{}},
      {"extra keys",
       "[Default]\nListen_addr = \"127.0.0.1:8080\"\nDigest_key = \"secret\"\nShutdown_word = "
       "\"\"\n"
       "Max_body_size = 0",
       [] {
         Config c;
         // Assigns the whole section: a member not named here takes its default initializer.
         // Designators must follow the order in which the members are declared.
         c.Default = {.Log_path = "",
                      .Listen_addr = "127.0.0.1:8080",
                      .Digest_key = "secret",
                      .Shutdown_word = "",
                      .Max_body_size = 0};
         return c;
       }()},
      {"exact spelling wins over a folded one",
       "[Default]\nLog_path = \"exact\"\nlog_path = \"folded\"\nLOG_PATH = \"caps\"",
       Base("", "", "exact")},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> got = DecodeConfig(c.text, "test.toml");
    // Asserted before `*got` is read, since a refused text leaves no Config to look at.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(Fields(*got), Fields(c.want));
  }
}

// Each of `mentions` is searched for on its own, so the wording around the parts and their order
// may change without breaking a case.
struct Refused {
  const char* name;
  std::string text;
  std::vector<std::string> mentions;  // besides the source name, which every error carries
};

TEST(DecodeConfig, RefusesWithMeaningfulText) {
  const std::vector<Refused> cases = {
      {"syntax error in an unknown table",
       "[Default]\nLog_path = \"l\"\n[other]\nx = = 1\n",
       {"line 4"}},
      {"unterminated string", "[Default]\nLog_path = \"l\n", {"line 2"}},
      {"duplicate key", "[Default]\nLog_path = \"a\"\nLog_path = \"b\"\n", {"line 3"}},
      {"duplicate table", "[Default]\n[Memcache_server]\n[Default]\n", {"line 3"}},
      {"invalid UTF-8", "[Default]\nLog_path = \"\xC3\x28\"\n", {"line 2"}},
      {"integer port",
       "[Memcache_server]\nMemcache_port = 11211",
       {"line 2", "integer", "string field Memcache_server.Memcache_port"}},
      {"boolean host", "[Memcache_server]\nMemcache_host = true", {"boolean", "Memcache_host"}},
      {"float", "[Default]\nLog_path = 1.5", {"float", "Default.Log_path"}},
      {"date", "[Default]\nLog_path = 1979-05-27", {"date", "Default.Log_path"}},
      {"array", "[Default]\nLog_path = [\"l\"]", {"array", "Default.Log_path"}},
      {"table", "[Default.Log_path]\n", {"table", "Default.Log_path"}},
      {"folded key of wrong type",
       "[default]\nLog_path = \"l\"\nLOG_PATH = 1",
       {"Default.Log_path", "default.LOG_PATH"}},
      {"section as string", "Default = \"l\"", {"string", "table Default"}},
      {"section as array of tables",
       "[[Memcache_server]]\nMemcache_host = \"h\"",
       {"array", "table Memcache_server"}},
      {"listen address as integer", "[Default]\nListen_addr = 7777", {"Default.Listen_addr"}},
      {"digest key as array", "[Default]\nDigest_key = []", {"Default.Digest_key"}},
      {"shutdown word as boolean", "[Default]\nShutdown_word = false", {"Default.Shutdown_word"}},
      {"body size as string", "[Default]\nMax_body_size = \"10\"", {"string", "Max_body_size"}},
      {"body size as float", "[Default]\nMax_body_size = 1e6", {"float", "Max_body_size"}},
      {"negative body size", "[Default]\nMax_body_size = -1", {"Max_body_size", "negative"}},
      {"drain notice above the drain timeout",
       "[Default]\nDrain_timeout = 5\nDrain_notice = 6",
       {"Default.Drain_notice (6)", "Default.Drain_timeout (5)"}},
      {"admin listener on the main listener's address",
       "[Default]\nListen_addr = \":7777\"\nAdmin_addr = \"127.0.0.1:7777\"",
       {"Default.Admin_addr \"127.0.0.1:7777\"", "Default.Listen_addr \":7777\""}},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> got = DecodeConfig(c.text, "test.toml");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("test.toml"), std::string::npos) << got.error();
    for (const std::string& part : c.mentions) {
      // EXPECT rather than ASSERT, so one run reports each part the message lacks.
      EXPECT_NE(got.error().find(part), std::string::npos) << got.error() << " lacks " << part;
    }
    // A failed decode carries no configuration at all, so none can be half filled.
  }
}

// `given` tells a notice written in the file from one left at its default: the last case writes 2,
// the default itself, and must still count as given.
struct DrainCase {
  const char* name;
  std::string text;
  std::int64_t notice;  // as start-up uses it
  bool given;           // whether the file set it
};

// The limit applies only against a timeout that is set: 40 passes with none, 5 passes against 5,
// and 6 against 5 is among the refusals above.
TEST(DecodeConfig, DrainNoticeIsAtMostANonZeroTimeoutAndKnownToBeGiven) {
  const std::vector<DrainCase> cases = {
      {"neither", "", 2, false},
      {"timeout only", "Drain_timeout = 30", 2, false},
      {"notice without a timeout", "Drain_notice = 40", 40, true},
      {"notice as long as the timeout", "Drain_timeout = 5\nDrain_notice = 5", 5, true},
      {"no notice", "Drain_timeout = 5\nDrain_notice = 0", 0, true},
      {"notice given at its default", "drain_notice = 2", 2, true},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The header is needed: at the top level these keys would be unknown ones and be ignored.
    const Result<Config> got = DecodeConfig("[Default]\n" + c.text, "test.toml");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Default.Drain_notice, c.notice);
    EXPECT_EQ(got->Default.Drain_notice_given, c.given);
  }
}

// GoogleTest builds a new fixture for each test, so each gets an empty directory of its own.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp demands six trailing X's and overwrites them in place, hence a writable string that
    // holds the real name afterwards.
    std::string pattern = ::testing::TempDir() + "config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only once the directory exists, so after a failed SetUp TearDown has no path to delete.
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(LoadConfigTest, ReadFailuresNameOperationPathAndReason) {
  const std::string missing = (dir_ / "missing.toml").string();
  EXPECT_EQ(LoadConfig(missing).error(), "open " + missing + ": No such file or directory");
  // An empty path gets no special treatment: the message keeps its shape, with nothing between
  // "open " and the colon.
  EXPECT_EQ(LoadConfig("").error(), "open : No such file or directory");
  // A directory can be opened for reading and fails only at the first read, so the error names the
  // other operation.
  const Result<Config> directory = LoadConfig(dir_.string());
  EXPECT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(LoadConfigTest, ReadsWholeFile) {
  // A byte-order mark and CRLF line ends; the value is long enough to need several reads.
  const std::string big(200000, 'x');
  const Result<Config> got = LoadConfig(Write(
      "c.toml", "\xEF\xBB\xBF[Default]\r\nLog_path = \"l\"\r\nDigest_key = \"" + big + "\"\r\n"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Default.Log_path, "l");
  // Comparing all 200000 characters shows that no piece was lost, repeated or cut between reads.
  EXPECT_EQ(got->Default.Digest_key, big);

  const std::string bad = Write("bad.toml", "[Default]\nLog_path = 1\n");
  // The path serves as the source name in decoding errors, directly followed by the line.
  EXPECT_NE(LoadConfig(bad).error().find(bad + ": line 2"), std::string::npos);
}

TEST(ShippedConfig, SetsEveryKey) {
  // Found from this source file, two levels up from tests/unit, not from the directory the tests
  // are started in.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../conf.toml";
  const Result<Config> got = LoadConfig(path.string());
  ASSERT_TRUE(got) << got.error();
  Config want = Base("127.0.0.1", "11211", "log");
  // Replaces the whole section, including the log path Base has just set, so "log" is given again.
  // The key and the word come from the program's constants, so changing one without conf.toml
  // fails here; the size is 10 * 1024 * 1024.
  want.Default = {.Log_path = "log",
                  .Listen_addr = ":7777",
                  .Digest_key = std::string(kDefaultDigestKey),
                  .Shutdown_word = std::string(GG),
                  .Max_body_size = 10485760};
  EXPECT_EQ(Fields(*got), Fields(want));
}

}  // namespace
