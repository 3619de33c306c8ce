#include "route/ipv4_args.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::route {
namespace {

TEST(RouteArgs, PrefixLength) {
  EXPECT_TRUE(validate_prefix_len(0));
  EXPECT_TRUE(validate_prefix_len(32));
  for (int bad : {33, 40, 255}) {
    auto checked = validate_prefix_len(static_cast<std::uint8_t>(bad));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_text(), "invalid IPv4 prefix length: " + std::to_string(bad));
  }
}

TEST(RouteArgs, StrictDottedQuadAccepted) {
  const struct {
    const char* text;
    Ipv4 address;
  } cases[] = {
      {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"10.0.0.1", {10, 0, 0, 1}},
      {"192.168.100.7", {192, 168, 100, 7}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipv4_arg("IP", c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.address) << c.text;
  }
}

TEST(RouteArgs, AnythingElseRefusedWithTheValueUnchanged) {
  using namespace std::string_literals;
  for (const std::string& text :
       {"01.2.3.4"s, "1.2.3.04"s, "00.1.2.3"s, "256.1.1.1"s, "1.2.3"s, "1.2.3.4.5"s, "1..2.3"s, "+1.2.3.4"s,
        " 1.2.3.4"s, "1.2.3.4 "s, "0000000000000000"s, "10.0.0.0/24"s, ""s, "1.2.3."s, ".1.2.3"s, "1.2.3.4567"s,
        "1.2.3.-4"s, "1,2,3,4"s, "10.0.0.256"s, "1.2.3.4\n"s, "1.2.3.00"s, "0x1.2.3.4"s, "127.1"s, "1.2.3.2555"s,
        // inet_pton reads a C string: a NUL must not end the value early.
        "1.2.3.4\0"s, "1.2.3.4\0.5"s, "1.2\0.3.4"s, "1.2.3.4.\0"s}) {
    auto parsed = parse_ipv4_arg("dest", text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_text(), "invalid dest " + text + ": invalid IPv4 address syntax");
  }
  EXPECT_EQ(parse_ipv4_arg("host IP", "1.2.3").error().to_text(), "invalid host IP 1.2.3: invalid IPv4 address syntax");
}

}  // namespace
}  // namespace tolvane::route
