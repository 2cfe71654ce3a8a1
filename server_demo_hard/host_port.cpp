// The listening-address rule: a colon, then a port of 1-65535 in decimal digits.
#include "host_port.hpp"

#include <algorithm>

// Checks the text's shape before the port's value, so only an all-digit port can end in the
// numeric_port fault.
std::optional<AddressFault> ListenAddressFault(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return AddressFault{false, "no port: write host:port, e.g. \":7777\" for every address"};
  }
  const std::string_view port = addr.substr(colon + 1);
  if (port.empty()) return AddressFault{false, "no port after the colon"};
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    return AddressFault{false, "port " + std::string(port) + " is not a number"};
  }
  // With only zeros, min turns npos into the size and leaves nothing, so "000" is refused below;
  // "007777" becomes "7777".
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  // The length test comes first so that std::stoul cannot throw on an overlong number.
  if (!digits.empty() && digits.size() <= 5 && std::stoul(std::string(digits)) <= 65535) {
    return std::nullopt;
  }
  return AddressFault{true, "port " + std::string(port) + " is outside 1-65535"};
}
