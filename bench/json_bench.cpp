// Decoder speed: the project's JSON reader against simdjson on the same request bodies, in one
// binary so both see the same machine, compiler flags and inputs.
//
// The simdjson side is its DOM parser: it checks the whole document (grammar and UTF-8) before it
// answers, as ValidateJson does for the grammar, and it unescapes strings on the way, as the
// decoder does for the selected member. The on-demand front end would skip the unread parts of a
// document and so check less than the project's reader. Each simdjson run ends with a copy of
// "msg" into a std::string, the same result the decoder hands back.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "var.hpp"

namespace {

struct Body {
  std::string kind;
  std::string text;
};

// Fills `{"msg":"…"}` up to exactly `size` bytes from a repeated unit that may not be cut inside.
std::string MessageBody(std::size_t size, std::string_view unit, std::string_view filler) {
  const std::string head = R"({"msg":")";
  const std::string tail = R"("})";
  std::string text = head;
  while (text.size() + unit.size() + tail.size() <= size) text.append(unit);
  while (text.size() + tail.size() < size) text.append(filler);
  return text + tail;
}

// An unknown member holding nested arrays as deep as the size allows, then a short "msg".
std::string NestedBody(std::size_t size) {
  const std::string head = R"({"deep":)";
  const std::string tail = R"(,"msg":"nested"})";
  const std::size_t depth = (size - head.size() - tail.size()) / 2;
  std::string text = head + std::string(depth, '[') + std::string(depth, ']') + tail;
  if (text.size() < size) text.insert(head.size(), size - text.size(), ' ');
  return text;
}

std::vector<Body> MakeBodies(std::size_t size) {
  return {
      {"ascii", MessageBody(size, "The quick brown fox jumps over the lazy dog 0123456789. ", "x")},
      {"utf8", MessageBody(size,
                           "h\xC3\xA9llo \xE2\x82\xAC\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80"
                           "\xD0\xB6\xC3\x9F ",
                           "x")},
      {"escapes", MessageBody(size, R"(a\nb\"c\\d\u00e9\t\/e\ud83d\ude00 )", "x")},
      {"nested", NestedBody(size)},
  };
}

std::string Expected(const Body& body) {
  MsgInfo info;
  if (!DecodeMsgInfo(body.text, info)) return {};
  return info.Msg;
}

void ProjectDecode(benchmark::State& state, const Body& body) {
  for (auto _ : state) {
    MsgInfo info;
    const bool ok = DecodeMsgInfo(body.text, info);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(info.Msg.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.text.size()));
}

void ProjectValidate(benchmark::State& state, const Body& body) {
  for (auto _ : state) {
    const bool ok = ValidateJson(body.text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.text.size()));
}

// Parses and copies "msg" out; an empty string when simdjson refuses the document.
std::string SimdjsonMsg(simdjson::dom::parser& parser, const simdjson::padded_string& input) {
  std::string_view msg;
  if (parser.parse(input)["msg"].get_string().get(msg) != simdjson::SUCCESS) return {};
  return std::string(msg);
}

void SimdjsonDom(benchmark::State& state, const Body& body) {
  const simdjson::padded_string input(body.text);
  simdjson::dom::parser parser;
  // The nested bodies are far deeper than simdjson's default limit of 1024.
  if (parser.allocate(input.size(), input.size()) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson: allocation failed");
    return;
  }
  if (SimdjsonMsg(parser, input) != Expected(body)) {
    state.SkipWithError("simdjson and the project read different messages");
    return;
  }
  for (auto _ : state) {
    std::string msg = SimdjsonMsg(parser, input);
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.text.size()));
}

void Register(const std::vector<Body>& bodies, const std::string& size_name) {
  for (const Body& body : bodies) {
    const std::string suffix = "/" + body.kind + "/" + size_name;
    benchmark::RegisterBenchmark(("DecodeMsgInfo" + suffix).c_str(), ProjectDecode, body);
    benchmark::RegisterBenchmark(("ValidateJson" + suffix).c_str(), ProjectValidate, body);
    benchmark::RegisterBenchmark(("simdjson_dom" + suffix).c_str(), SimdjsonDom, body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<std::size_t, const char*> sizes[] = {
      {1024, "1KiB"}, {64 * 1024, "64KiB"}, {1024 * 1024, "1MiB"}};
  for (const auto& [size, name] : sizes) {
    const std::vector<Body> bodies = MakeBodies(size);  // each benchmark keeps its own copy
    for (const Body& body : bodies) {
      if (body.text.size() != size || Expected(body).empty()) {
        std::fprintf(stderr, "json_bench: bad %s body of %zu bytes\n", body.kind.c_str(), size);
        return 1;
      }
    }
    Register(bodies, name);
  }
  benchmark::AddCustomContext("simdjson_implementation",
                              simdjson::get_active_implementation()->name());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
