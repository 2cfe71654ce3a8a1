// The one rule for a "host:port" the service listens on, shared by start-up and --check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What is wrong with a listening address.
struct AddressFault {
  // The port is all digits but names no port a listener can bind. Start-up refuses only this
  // fault itself (the resolver would quietly wrap the number); the others it leaves to the
  // listener, while --check refuses them all.
  bool numeric_port = false;
  std::string text;  // e.g. "port 99999 is outside 1-65535"
};

// The port is the text after the last colon and must be decimal digits (leading zeros allowed)
// naming 1-65535; the host before it may be empty, meaning every local address, and is left to
// the resolver. Nothing when `addr` is such an address.
std::optional<AddressFault> ListenAddressFault(std::string_view addr);
