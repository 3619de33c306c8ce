// The requests as they go on the wire, byte for byte, and the readers of
// the kernel's answers.
#include "route/netlink_message.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tolvane::route {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian pieces, as the host writes header fields.
void u16(Bytes& out, std::uint16_t v) {
  out.push_back(v & 0xFF);
  out.push_back(v >> 8);
}
void u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}
void raw(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// The 16-byte header as a builder leaves it: sequence and port id 0 (the
// connection stamps the sequence number when it sends).
Bytes header(std::uint32_t length, std::uint16_t type, std::uint16_t flags) {
  Bytes out;
  u32(out, length);
  u16(out, type);
  u16(out, flags);
  u32(out, 0);
  u32(out, 0);
  return out;
}

Bytes ifinfo(std::uint32_t index, std::uint32_t flags, std::uint32_t change) {
  Bytes out;
  raw(out, {0, 0, 0, 0});  // family AF_UNSPEC, pad, device type 0
  u32(out, index);
  u32(out, flags);
  u32(out, change);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes attribute(std::uint16_t type, std::initializer_list<std::uint8_t> value) {
  Bytes out;
  u16(out, static_cast<std::uint16_t>(4 + value.size()));
  u16(out, type);
  raw(out, value);
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

TEST(NetlinkRequest, LinkLookupByName) {
  EXPECT_EQ(link_by_name_request("tap0"),
            cat({header(44, 18, 0x001), ifinfo(0, 0, 0), attribute(3, {'t', 'a', 'p', '0', 0})}));
  // The empty name is the zero byte alone, attribute length 5.
  EXPECT_EQ(link_by_name_request(""), cat({header(40, 18, 0x001), ifinfo(0, 0, 0), attribute(3, {0})}));
  EXPECT_EQ(link_by_name_request("tap.1").size(), 44u);
  EXPECT_EQ(link_by_name_request("vethA0123456789").size(), 32u + 20u);
  // Bytes are sent as they are, an embedded zero byte included.
  EXPECT_EQ(link_by_name_request(std::string("a\0b", 3)),
            cat({header(40, 18, 0x001), ifinfo(0, 0, 0), attribute(3, {'a', 0, 'b', 0})}));
}

TEST(NetlinkRequest, LinkLookupRefusesANameNoAttributeCanHold) {
  EXPECT_FALSE(link_by_name_request(std::string(65530, 'x')).empty());
  EXPECT_TRUE(link_by_name_request(std::string(65531, 'x')).empty());
}

TEST(NetlinkRequest, LinkByIndexUpAndDelete) {
  EXPECT_EQ(link_by_index_request(7), cat({header(32, 18, 0x001), ifinfo(7, 0, 0)}));
  EXPECT_EQ(link_up_request(7), cat({header(32, 19, 0x605), ifinfo(7, 1, 1)}));
  EXPECT_EQ(link_delete_request(7), cat({header(32, 17, 0x005), ifinfo(7, 0, 0)}));
}

Bytes ifaddr(std::uint8_t prefix_len, std::uint32_t index) {
  Bytes out;
  raw(out, {2, prefix_len, 0, 0});  // AF_INET, prefix, flags 0, universe scope
  u32(out, index);
  return out;
}

TEST(NetlinkRequest, AddressAdd) {
  const struct {
    Ipv4 address;
    std::uint8_t prefix_len;
    Bytes expected;
  } cases[] = {
      {{10, 0, 0, 1}, 24,
       cat({header(48, 20, 0x605), ifaddr(24, 3), attribute(1, {10, 0, 0, 1}), attribute(2, {10, 0, 0, 1}),
            attribute(4, {10, 0, 0, 255})})},
      {{192, 168, 7, 9}, 30,
       cat({header(48, 20, 0x605), ifaddr(30, 3), attribute(1, {192, 168, 7, 9}), attribute(2, {192, 168, 7, 9}),
            attribute(4, {192, 168, 7, 11})})},
      {{10, 0, 0, 1}, 0,
       cat({header(48, 20, 0x605), ifaddr(0, 3), attribute(1, {10, 0, 0, 1}), attribute(2, {10, 0, 0, 1}),
            attribute(4, {255, 255, 255, 255})})},
      // No broadcast address from /31 on.
      {{10, 0, 0, 1}, 31,
       cat({header(40, 20, 0x605), ifaddr(31, 3), attribute(1, {10, 0, 0, 1}), attribute(2, {10, 0, 0, 1})})},
      {{10, 0, 0, 1}, 32,
       cat({header(40, 20, 0x605), ifaddr(32, 3), attribute(1, {10, 0, 0, 1}), attribute(2, {10, 0, 0, 1})})},
      // Multicast goes with the fixed header alone.
      {{224, 0, 0, 5}, 24, cat({header(24, 20, 0x605), ifaddr(24, 3)})},
      {{239, 1, 2, 3}, 32, cat({header(24, 20, 0x605), ifaddr(32, 3)})},
      {{223, 255, 255, 255}, 32,
       cat({header(40, 20, 0x605), ifaddr(32, 3), attribute(1, {223, 255, 255, 255}),
            attribute(2, {223, 255, 255, 255})})},
      {{240, 0, 0, 1}, 32,
       cat({header(40, 20, 0x605), ifaddr(32, 3), attribute(1, {240, 0, 0, 1}), attribute(2, {240, 0, 0, 1})})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_add_request(3, c.address, c.prefix_len), c.expected) << int(c.address[0]) << "/" << int(c.prefix_len);
  }
}

TEST(NetlinkRequest, AddressDumpAndDeleteOfADumpedAddress) {
  EXPECT_EQ(address_dump_request(), cat({header(24, 22, 0x301), Bytes(8, 0)}));

  // A dumped address: its body (fixed header and every attribute, in order)
  // goes back unchanged behind a new header.
  Bytes label = attribute(IFA_LABEL, {'t', '0', 0});
  const Bytes body = cat({ifaddr(24, 5), attribute(1, {10, 1, 0, 1}), attribute(2, {10, 1, 0, 1}), label,
                          attribute(IFA_FLAGS, {0x80, 0, 0, 0})});
  Bytes dumped = cat({header(static_cast<std::uint32_t>(16 + body.size()), RTM_NEWADDR, NLM_F_MULTI), body});
  dumped[8] = 9;  // a sequence number and port id of the dump's own
  dumped[12] = 1;
  EXPECT_EQ(address_delete_request(dumped),
            cat({header(static_cast<std::uint32_t>(16 + body.size()), 21, 0x005), body}));
}

Bytes rtmsg_bytes(std::uint8_t dst_len) { return Bytes{2, dst_len, 0, 0, 254, 4, 0, 1, 0, 0, 0, 0}; }

TEST(NetlinkRequest, RouteAddAndDump) {
  Bytes oif;
  u16(oif, 8);
  u16(oif, 4);
  u32(oif, 0x01020304);
  EXPECT_EQ(route_add_request({10, 0, 0, 1}, 24, 0x01020304),
            cat({header(44, 24, 0x605), rtmsg_bytes(24), attribute(1, {10, 0, 0, 1}), oif}));
  EXPECT_EQ(route_add_request({0, 0, 0, 0}, 0, 0x01020304),
            cat({header(44, 24, 0x605), rtmsg_bytes(0), attribute(1, {0, 0, 0, 0}), oif}));
  // The main table alone; protocol and type 0, so that a kernel filtering
  // by the header keeps every main route.
  EXPECT_EQ(route_dump_request(), cat({header(28, 26, 0x301), Bytes{2, 0, 0, 0, 254, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(noop_request(), header(16, NLMSG_NOOP, 0x005));
}

Answer answer_of(std::uint16_t type, const Bytes& body) {
  return Answer{cat({header(static_cast<std::uint32_t>(16 + body.size()), type, 0), body})};
}

Bytes u32_attribute(std::uint16_t type, std::uint32_t value) {
  Bytes out;
  u16(out, 8);
  u16(out, type);
  u32(out, value);
  return out;
}

TEST(NetlinkAnswer, RouteOutputLinksInAttributeOrder) {
  const Answer route = answer_of(RTM_NEWROUTE, cat({rtmsg_bytes(0), u32_attribute(RTA_TABLE, 254),
                                                    u32_attribute(RTA_OIF, 4), u32_attribute(RTA_OIF, 2)}));
  EXPECT_EQ(route_dst_len_of(route), 0);
  EXPECT_EQ(route_output_links_of(route), (std::vector<std::uint32_t>{4, 2}));
  EXPECT_EQ(route_dst_len_of(answer_of(RTM_NEWROUTE, rtmsg_bytes(24))), 24);
  EXPECT_EQ(route_dst_len_of(answer_of(RTM_NEWROUTE, Bytes(4, 0))), std::nullopt);
  // A malformed attribute ends the walk; what came before it counts.
  Bytes broken = cat({rtmsg_bytes(0), u32_attribute(RTA_OIF, 4)});
  raw(broken, {40, 0, RTA_OIF, 0, 1, 0, 0, 0});
  EXPECT_EQ(route_output_links_of(answer_of(RTM_NEWROUTE, broken)), (std::vector<std::uint32_t>{4}));
}

// One rtnexthop of an RTA_MULTIPATH: length, flags, hops, link, then its
// own attributes.
Bytes next_hop(std::uint32_t index, const Bytes& attributes = {}) {
  Bytes out;
  u16(out, static_cast<std::uint16_t>(8 + attributes.size()));
  raw(out, {0, 0});
  u32(out, index);
  return cat({out, attributes});
}

Bytes multipath(std::initializer_list<Bytes> hops) {
  const Bytes value = cat(hops);
  Bytes out;
  u16(out, static_cast<std::uint16_t>(4 + value.size()));
  u16(out, RTA_MULTIPATH);
  return cat({out, value});
}

TEST(NetlinkAnswer, RouteNextHopsComeAfterItsOutputLinks) {
  const Bytes gateway = attribute(RTA_GATEWAY, {10, 0, 0, 1});
  const struct {
    const char* name;
    Bytes attributes;
    std::vector<std::uint32_t> links;
  } cases[] = {
      {"next hops in their order", multipath({next_hop(7, gateway), next_hop(3), next_hop(5, gateway)}), {7, 3, 5}},
      {"RTA_OIF first, though listed last",
       cat({multipath({next_hop(7), next_hop(3)}), u32_attribute(RTA_OIF, 9)}), {9, 7, 3}},
      {"a next hop without a link names none", multipath({next_hop(0), next_hop(3)}), {3}},
      {"a malformed next hop ends its list", cat({multipath({next_hop(7), Bytes{40, 0, 0, 0, 3, 0, 0, 0}}),
                                                   u32_attribute(RTA_OIF, 9)}), {9, 7}},
      {"a next hop shorter than its head ends it", multipath({Bytes{4, 0, 0, 0, 3, 0, 0, 0}}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_output_links_of(answer_of(RTM_NEWROUTE, cat({rtmsg_bytes(0), c.attributes}))), c.links)
        << c.name;
  }
}

TEST(NetlinkAnswer, RouteTableIsRtaTableElseTheHeaders) {
  Bytes compat = rtmsg_bytes(0);
  compat[4] = RT_TABLE_COMPAT;  // what rtm_table says of a table above 255
  const struct {
    Bytes body;
    std::optional<std::uint32_t> table;
  } cases[] = {
      {rtmsg_bytes(0), 254},
      {cat({compat, u32_attribute(RTA_OIF, 2), u32_attribute(RTA_TABLE, 510)}), 510},
      {cat({rtmsg_bytes(0), u32_attribute(RTA_TABLE, 100)}), 100},
      {Bytes(8, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(route_table_of(answer_of(RTM_NEWROUTE, c.body)), c.table);
}

TEST(NetlinkAnswer, LinkIndexAndFirstName) {
  const Answer link = answer_of(RTM_NEWLINK, cat({ifinfo(12, 0, 0), u32_attribute(IFLA_MTU, 1500),
                                                  attribute(IFLA_IFNAME, {'e', 't', 'h', '0', 0}),
                                                  attribute(IFLA_IFNAME, {'x', 0})}));
  EXPECT_EQ(link_index_of(link), 12u);
  EXPECT_EQ(link_name_of(link), "eth0");
  EXPECT_EQ(link_name_of(answer_of(RTM_NEWLINK, ifinfo(12, 0, 0))), std::nullopt);
  EXPECT_EQ(link_name_of(answer_of(RTM_NEWLINK, cat({ifinfo(1, 0, 0), attribute(IFLA_IFNAME, {0})}))), "");
  EXPECT_EQ(link_index_of(answer_of(RTM_NEWLINK, Bytes(8, 0))), std::nullopt);
}

TEST(NetlinkAnswer, AMessageFitsOnlyWhollyInsideItsDatagram) {
  const struct {
    std::size_t datagram;
    std::uint32_t length;
    bool fits;
  } cases[] = {
      {16, 16, true},           {24, 20, true},  {24, 24, true},  {24, 28, false},
      {24, 15, false},          {12, 16, false}, {0, 16, false},
      {24, 0x80000010, false},  // a length that reads as negative in an int
      {24, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    Bytes datagram = header(c.length, RTM_NEWLINK, 0);
    datagram.resize(std::max<std::size_t>(c.datagram, 16));
    EXPECT_EQ(message_fits(reinterpret_cast<const nlmsghdr*>(datagram.data()), static_cast<int>(c.datagram)), c.fits)
        << c.datagram << " " << c.length;
  }
}

TEST(NetlinkAnswer, RenderingShowsHeaderAndPayload) {
  EXPECT_EQ(render_answer(answer_of(RTM_NEWROUTE, Bytes{1, 2, 3, 4})),
            "NetlinkMessage { header: NetlinkHeader { length: 20, message_type: 24, flags: 0, "
            "sequence_number: 0, port_number: 0 }, payload: [1, 2, 3, 4] }");
}

}  // namespace
}  // namespace tolvane::route
