// The listening-address rules: a colon, then a port of 1-65535 in decimal digits; and which two
// addresses one port cannot serve both.
#include "host_port.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "fold.hpp"

namespace {

// What a listening address binds, as far as the text tells without resolving a name.
struct Bound {
  enum class Kind {
    Every,      // "" or "::": every address, IPv4 and IPv6 (the system's dual-stack default)
    EveryIpv4,  // "0.0.0.0"
    Ipv4,       // one IPv4 address
    Ipv6,       // one IPv6 address
    Name,       // a name the resolver turns into an address at start-up
  };
  Kind kind = Kind::Name;                   // which of those the host is
  std::array<unsigned char, 16> address{};  // an Ipv4 or Ipv6 address, in network order
  std::string_view host;                    // as written, without brackets
  unsigned long port = 0;                   // the port's number, however many zeros lead it
};

Bound Classify(std::string_view host) {
  Bound bound{.host = host};
  const std::string text(host);
  if (host.empty()) {
    bound.kind = Bound::Kind::Every;
  } else if (::inet_pton(AF_INET, text.c_str(), bound.address.data()) == 1) {
    const bool any = std::all_of(bound.address.begin(), bound.address.begin() + 4,
                                 [](unsigned char byte) { return byte == 0; });
    bound.kind = any ? Bound::Kind::EveryIpv4 : Bound::Kind::Ipv4;
  } else if (::inet_pton(AF_INET6, text.c_str(), bound.address.data()) == 1) {
    const bool any = std::all_of(bound.address.begin(), bound.address.end(),
                                 [](unsigned char byte) { return byte == 0; });
    bound.kind = any ? Bound::Kind::Every : Bound::Kind::Ipv6;
  }
  return bound;
}

// The host and the port's number of an address that keeps the address rule.
std::optional<Bound> Parse(std::string_view addr) {
  if (ListenAddressFault(addr)) return std::nullopt;
  const HostPort parts = *SplitHostPort(addr);
  Bound bound = Classify(parts.host);
  bound.port = std::stoul(std::string(parts.port));
  return bound;
}

// Whether "0.0.0.0" takes the port of `other` too: it does of every IPv4 address. A name is given
// the benefit of the doubt, since it may resolve to an IPv6 address only.
bool Ipv4Covers(const Bound& other) {
  return other.kind == Bound::Kind::EveryIpv4 || other.kind == Bound::Kind::Ipv4;
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort parts{addr.substr(0, colon), addr.substr(colon + 1)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.bracketed = true;
  }
  return parts;
}

std::optional<AddressFault> ListenAddressFault(std::string_view addr) {
  const std::optional<HostPort> parts = SplitHostPort(addr);
  if (!parts) {
    return AddressFault{false, "no port: write host:port, e.g. \":7777\" for every address"};
  }
  const std::string_view port = parts->port;
  if (port.empty()) return AddressFault{false, "no port after the colon"};
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    return AddressFault{false, "port " + std::string(port) + " is not a number"};
  }
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (!digits.empty() && digits.size() <= 5 && std::stoul(std::string(digits)) <= 65535) {
    return std::nullopt;
  }
  return AddressFault{true, "port " + std::string(port) + " is outside 1-65535"};
}

bool ListenAddressesCollide(std::string_view a, std::string_view b) {
  const std::optional<Bound> x = Parse(a);
  const std::optional<Bound> y = Parse(b);
  if (!x || !y || x->port != y->port) return false;
  using Kind = Bound::Kind;
  if (x->kind == Kind::Every || y->kind == Kind::Every) return true;
  if (x->kind == Kind::EveryIpv4) return Ipv4Covers(*y);
  if (y->kind == Kind::EveryIpv4) return Ipv4Covers(*x);
  if (x->kind != y->kind) return false;
  if (x->kind == Kind::Name) return EqualFold(x->host, y->host);
  return x->address == y->address;
}
