// The rules for a "host:port": the one split of every address the service listens on or connects
// to, and the rules for a listening address, shared by start-up and --check.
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

// "host:port" split at the last colon, a bracketed host without its brackets; nothing without a
// colon. The one split every listener, check and the cache client use.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;  // the host was written in brackets, as an IPv6 literal must be
};
std::optional<HostPort> SplitHostPort(std::string_view addr);

// The port is the text after the last colon and must be decimal digits (leading zeros allowed)
// naming 1-65535; the host before it may be empty, meaning every local address, and is left to
// the resolver. Nothing when `addr` is such an address.
std::optional<AddressFault> ListenAddressFault(std::string_view addr);

// Whether listeners on `a` and `b` would take the same port of some local address, so that the
// second could not bind: the same port with the same host, or with a host that means every
// address on either side ("" and "::" every one, "0.0.0.0" every IPv4 one). Addresses are compared
// as addresses ("::1" is "0:0::1"), names as written, in any letter case and never resolved.
// False when either breaks the address rule: that fault is reported on its own.
bool ListenAddressesCollide(std::string_view a, std::string_view b);
