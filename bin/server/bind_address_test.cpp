/*
 * Checks that parse_bind_address takes only a complete IP literal and prints it in canonical form,
 * and that format_socket_address puts brackets around IPv6 addresses only.
 */
#include "bin/server/bind_address.hpp"

#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

TEST(BindAddressTest, OnlyIpLiteralsPass) {
  const struct {
    std::string_view text;
    // std::nullopt means the text must be refused; IPv6 prints lowercase and compressed, so
    // "FE80::0001" is expected as "fe80::1".
    std::optional<std::string_view> address;  // as the address prints
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"FE80::0001", "fe80::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"localhost", std::nullopt},
      {"[::1]", std::nullopt},
      {"", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1 ", std::nullopt},
      {"127.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      // Leading zeros could be read as octal elsewhere; refused everywhere.
      {"010.0.0.1", std::nullopt},
      {"00.0.0.0", std::nullopt},
      {"::ffff:01.2.3.4", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {std::string_view("127.0.0.1\0x", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bind_address(c.text);
    // ASSERT rather than EXPECT ends the test on a mismatch, so *c.address is read only when both
    // sides hold a value.
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.address);
    }
  }
}

TEST(BindAddressTest, SocketAddressText) {
  // The port is printed as given, 0 included, and the IPv6 address gets brackets so its colons
  // stay apart from the port's.
  EXPECT_EQ(format_socket_address({*parse_bind_address("0.0.0.0"), 8080}), "0.0.0.0:8080");
  EXPECT_EQ(format_socket_address({*parse_bind_address("::1"), 0}), "[::1]:0");
}

}  // namespace
}  // namespace kelvarn::bin
