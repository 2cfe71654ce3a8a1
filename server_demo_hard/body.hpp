// A request body as the connection read it: the bytes, or why they could not all be read.
#pragma once

#include <string>

struct Body {
  enum class Status { Ok, Broken, TooLarge } status = Status::Ok;
  std::string bytes;  // the whole body, when Ok
};
