// The one shape of an outcome at the start-up seams: a value, or the error's text exactly as the
// operator will read it. Nothing is thrown: callers test the result at once.
#pragma once

#include <boost/system/result.hpp>
#include <string>

template <class T>
using Result = boost::system::result<T, std::string>;

// The failed outcome of any Result, e.g. `return Fail("open x: no such file")`.
struct Fail {
  std::string text;

  template <class T>
  operator Result<T>() && {  // NOLINT: converts implicitly on purpose, like a return value
    return Result<T>(boost::system::in_place_error, std::move(text));
  }
};
