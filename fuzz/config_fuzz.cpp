// Fuzz target for the configuration reader: the whole input is the text of a TOML file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "checks.hpp"
#include "config.hpp"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Result<Config> result = DecodeConfig(text, "fuzz.toml");
    Check(result || !result.error().empty(), "an error always has a text");
    if (result) Check(result->Default.Max_body_size >= 0, "a body limit is never negative");
  } catch (const std::exception& error) {
    Check(false, error.what());
  } catch (...) {
    Check(false, "DecodeConfig let an exception escape");
  }
  return 0;
}
