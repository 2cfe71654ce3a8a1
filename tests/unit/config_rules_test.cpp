// The pure rules behind --check: the listening-address rules and the nearest-name suggestion.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

#include "host_port.hpp"
#include "nearest_name.hpp"

namespace {

struct AddressCase {
  std::string_view addr;
  bool fault;
  bool numeric_port;            // the fault start-up refuses itself
  std::string_view text_has{};  // part of the fault's text
};

const AddressCase kAddressCases[] = {
    {":7777", false, false},
    {"127.0.0.1:1", false, false},
    {"host:65535", false, false},
    {"[::1]:8080", false, false},
    {"h:007777", false, false},  // leading zeros, as the resolver reads them
    {"7777", true, false, "no port"},
    {"", true, false, "no port"},
    {"h:", true, false, "no port after the colon"},
    {"h:abc", true, false, "abc is not a number"},
    {"h:77 77", true, false, "not a number"},
    {"h:-1", true, false, "not a number"},
    {"h:http", true, false, "not a number"},  // the listener takes numbers only
    {"h:0", true, true, "port 0 is outside 1-65535"},
    {"h:000", true, true, "outside"},
    {"h:65536", true, true, "port 65536 is outside"},
    {"h:99999999999999999999", true, true, "outside"},
};

TEST(ListenAddressFault, PortIsDigitsNaming1To65535AfterTheLastColon) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(std::string(c.addr));
    const std::optional<AddressFault> fault = ListenAddressFault(c.addr);
    ASSERT_EQ(fault.has_value(), c.fault);
    if (!fault) continue;
    EXPECT_EQ(fault->numeric_port, c.numeric_port);
    EXPECT_NE(fault->text.find(c.text_has), std::string::npos) << fault->text;
  }
}

struct CollideCase {
  std::string_view a;
  std::string_view b;
  bool collide;
};

const CollideCase kCollideCases[] = {
    {"127.0.0.1:7777", "127.0.0.1:7777", true},
    {"127.0.0.1:7777", "127.0.0.1:007777", true},  // one port, however written
    {":7777", "127.0.0.1:7777", true},             // an empty host is every address
    {":7777", "[::1]:7777", true},
    {":7777", "name:7777", true},
    {"[::]:7777", "127.0.0.1:7777", true},  // "::" takes IPv4 too, as the system binds it
    {"0.0.0.0:7777", ":7777", true},
    {"0.0.0.0:7777", "127.0.0.1:7777", true},
    {"[::1]:7777", "[0:0::1]:7777", true},  // one address, however written
    {"Name:7777", "name:7777", true},       // host names ignore letter case
    {"127.0.0.1:7777", "127.0.0.2:7777", false},
    {"127.0.0.1:7777", "[::1]:7777", false},
    {"0.0.0.0:7777", "[::1]:7777", false},  // every IPv4 address, no IPv6 one
    {"0.0.0.0:7777", "name:7777", false},   // a name is not resolved: it may be IPv6 only
    {"name:7777", "127.0.0.1:7777", false},
    {":7777", ":7778", false},
    {":7777", ":77777", false},  // a fault of its own, reported apart
    {":7777", "7777", false},
};

TEST(ListenAddressesCollide, SamePortOnSameOrEveryAddress) {
  for (const CollideCase& c : kCollideCases) {
    SCOPED_TRACE(std::string(c.a) + " and " + std::string(c.b));
    EXPECT_EQ(ListenAddressesCollide(c.a, c.b), c.collide);
    EXPECT_EQ(ListenAddressesCollide(c.b, c.a), c.collide);
  }
}

constexpr std::array<std::string_view, 5> kNames{"Log_path", "Listen_addr", "Admin_addr",
                                                 "Drain_timeout", "Idle_timeout"};

struct NameCase {
  std::string_view name;
  std::optional<std::string_view> want;
};

const NameCase kNameCases[] = {
    {"Log_pth", "Log_path"},            // a letter left out
    {"Log_paath", "Log_path"},          // one doubled
    {"Log_ptah", "Log_path"},           // two swapped
    {"LOG_PTH", "Log_path"},            // letter case costs nothing
    {"listenaddr", "Listen_addr"},      // the underscore left out
    {"Admin_adr", "Admin_addr"},        // Admin_addr, not the farther Listen_addr
    {"Drain_timout", "Drain_timeout"},  // the nearer of two timeouts
    {"Idle_timout", "Idle_timeout"},
    {"Colour", std::nullopt},  // nothing close
    {"Log", std::nullopt},     // too short a part of Log_path to be a slip
    {"", std::nullopt},
    {"Max_body", std::nullopt},
};

TEST(NearestName, SuggestsOnlyACloseName) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(std::string(c.name));
    const std::optional<std::size_t> got = NearestName(c.name, kNames);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(kNames[*got], *c.want);
    }
  }
}

TEST(NearestName, EditDistanceCountsEachSlipOnce) {
  EXPECT_EQ(FoldedEditDistance("abc", "abc"), 0u);
  EXPECT_EQ(FoldedEditDistance("ABC", "abc"), 0u);
  EXPECT_EQ(FoldedEditDistance("abc", "acb"), 1u);  // a swap of neighbours
  EXPECT_EQ(FoldedEditDistance("abc", "ab"), 1u);
  EXPECT_EQ(FoldedEditDistance("", "abc"), 3u);
  EXPECT_EQ(FoldedEditDistance("kitten", "sitting"), 3u);
}

}  // namespace
