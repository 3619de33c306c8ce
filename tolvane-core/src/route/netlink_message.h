// The rtnetlink requests this area sends, built as the bytes that go on the
// wire (the connection stamps the sequence number), and small readers for the
// answers the kernel sends back.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::route {

using Ipv4 = std::array<std::uint8_t, 4>;  // first octet first, as on the wire

// One netlink message, header included, padded to a multiple of 4.
using Message = std::vector<std::uint8_t>;

// RTM_GETLINK for the link of that name (IFLA_IFNAME), no acknowledgement.
// Empty when the name is too long for a netlink attribute.
Message link_by_name_request(std::string_view name);
// RTM_GETLINK for a link index, no attribute.
Message link_by_index_request(std::uint32_t index);
// RTM_SETLINK that changes only the up flag, to up.
Message link_up_request(std::uint32_t index);
// RTM_DELLINK of a link index.
Message link_delete_request(std::uint32_t index);

// RTM_NEWADDR, exclusive create. A multicast address carries no attribute;
// a prefix of 30 or less also carries the broadcast address.
Message address_add_request(std::uint32_t index, Ipv4 address, std::uint8_t prefix_len);
// RTM_GETADDR dump of every address of every family and link.
Message address_dump_request();
// RTM_DELADDR whose body is the body of a dumped RTM_NEWADDR, unchanged.
Message address_delete_request(std::span<const std::uint8_t> dumped);

// RTM_NEWROUTE of dest/prefix_len through a link, main table, exclusive create.
Message route_add_request(Ipv4 dest, std::uint8_t prefix_len, std::uint32_t index);
// RTM_GETROUTE dump of the IPv4 routes of the main table. Protocol and type
// are 0, so a kernel that filters by the header (strict checking) filters by
// the table alone.
Message route_dump_request();
// NLMSG_NOOP asking for an acknowledgement: a round trip that changes nothing.
Message noop_request();

// A view of one received message; `bytes` covers exactly nlmsg_len bytes.
struct Answer {
  std::vector<std::uint8_t> bytes;

  const nlmsghdr& header() const { return *reinterpret_cast<const nlmsghdr*>(bytes.data()); }
  std::uint16_t type() const { return header().nlmsg_type; }
  std::span<const std::uint8_t> payload() const { return std::span(bytes).subspan(NLMSG_HDRLEN); }
};

// Whether a whole message, header included, starts at `header` within the
// `remaining` bytes of a received datagram: the test that splits a datagram
// into answers.
bool message_fits(const nlmsghdr* header, int remaining);

// A debug rendering of the whole message, header fields and payload bytes.
std::string render_answer(const Answer& answer);

// The ifi_index of an RTM_NEWLINK answer; nullopt when it is too short.
std::optional<std::uint32_t> link_index_of(const Answer& answer);
// The ifa_index of an RTM_NEWADDR answer; nullopt when it is too short.
std::optional<std::uint32_t> address_index_of(const Answer& answer);
// The rtm_dst_len of an RTM_NEWROUTE answer; nullopt when it is too short.
std::optional<std::uint8_t> route_dst_len_of(const Answer& answer);
// The table of an RTM_NEWROUTE answer: its RTA_TABLE (the only place a table
// above 255 is named), else rtm_table; nullopt when it is too short.
std::optional<std::uint32_t> route_table_of(const Answer& answer);
// The links an RTM_NEWROUTE answer leaves through: every RTA_OIF in attribute
// order, then the link of each next hop of its RTA_MULTIPATH in their order
// (a multipath route, or one through a nexthop group). A next hop without a
// link (index 0) names none and is left out.
std::vector<std::uint32_t> route_output_links_of(const Answer& answer);
// The bytes of the first IFLA_IFNAME of an RTM_NEWLINK answer, without the
// terminating zero byte; nullopt when there is none.
std::optional<std::string> link_name_of(const Answer& answer);

}  // namespace tolvane::route
