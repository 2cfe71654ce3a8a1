// Which job the command line asks for.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

struct ArgsCase {
  std::vector<const char*> args;  // after the program name
  Command command;
  std::string_view config_path;
};

const ArgsCase kArgsCases[] = {
    // No argument, or a path of any shape, serves; only the first argument counts.
    {{}, Command::Serve, "conf.toml"},
    {{"other.toml"}, Command::Serve, "other.toml"},
    {{"other.toml", "--help"}, Command::Serve, "other.toml"},
    {{""}, Command::Serve, ""},  // an empty path is a path, which fails to read
    // Words that only look like options are paths, as they always were.
    {{"-x"}, Command::Serve, "-x"},
    {{"--foo"}, Command::Serve, "--foo"},
    {{"--HELP"}, Command::Serve, "--HELP"},
    {{"-v"}, Command::Serve, "-v"},
    {{"--help=1"}, Command::Serve, "--help=1"},
    {{"-"}, Command::Serve, "-"},
    {{"--"}, Command::Serve, "--"},
    // The options, exactly spelled, as the first argument.
    {{"--help"}, Command::Help, "conf.toml"},
    {{"-h", "x.toml"}, Command::Help, "conf.toml"},
    {{"--version"}, Command::Version, "conf.toml"},
    {{"-V", "x.toml"}, Command::Version, "conf.toml"},
    {{"--check"}, Command::Check, "conf.toml"},
    {{"--check", "x.toml", "ignored"}, Command::Check, "x.toml"},
    {{"--check", ""}, Command::Check, ""},
    {{"--check", "--help"}, Command::Check, "--help"},
};

TEST(CommandLine, FirstArgumentIsAnOptionOnlyWhenSpelledExactly) {
  for (const ArgsCase& c : kArgsCases) {
    const Invocation got = ParseCommandLine(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.command, c.command) << shown;
    EXPECT_EQ(got.config_path, c.config_path) << shown;
  }
}

}  // namespace
