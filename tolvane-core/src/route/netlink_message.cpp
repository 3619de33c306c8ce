#include "route/netlink_message.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace tolvane::route {
namespace {

constexpr std::uint16_t flags_get = NLM_F_REQUEST;
constexpr std::uint16_t flags_ack = NLM_F_REQUEST | NLM_F_ACK;
constexpr std::uint16_t flags_create = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
constexpr std::uint16_t flags_dump = NLM_F_REQUEST | NLM_F_DUMP;

// A message under construction: a zeroed buffer big enough for its header,
// fixed header and attributes; libmnl writes into it and keeps nlmsg_len.
class Builder {
 public:
  Builder(std::uint16_t type, std::uint16_t flags, std::size_t fixed_size, std::size_t attribute_room = 0)
      : bytes_(MNL_NLMSG_HDRLEN + MNL_ALIGN(fixed_size) + attribute_room) {
    header_ = mnl_nlmsg_put_header(bytes_.data());
    header_->nlmsg_type = type;
    header_->nlmsg_flags = flags;
    fixed_ = mnl_nlmsg_put_extra_header(header_, fixed_size);
  }

  template <class Fixed>
  Fixed& fixed() {
    return *static_cast<Fixed*>(fixed_);
  }

  void put(std::uint16_t type, std::span<const std::uint8_t> value) {
    mnl_attr_put(header_, type, value.size(), value.data());
  }
  void put_u32(std::uint16_t type, std::uint32_t value) { mnl_attr_put_u32(header_, type, value); }

  Message finish() && {
    bytes_.resize(header_->nlmsg_len);
    return std::move(bytes_);
  }

 private:
  Message bytes_;
  nlmsghdr* header_;
  void* fixed_;
};

constexpr std::size_t attribute_room(std::size_t value_size) { return MNL_ATTR_HDRLEN + MNL_ALIGN(value_size); }

Message link_request(std::uint16_t type, std::uint16_t flags, std::uint32_t index, std::uint32_t up_flag) {
  Builder message(type, flags, sizeof(ifinfomsg));
  auto& link = message.fixed<ifinfomsg>();
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index);
  link.ifi_flags = up_flag;
  link.ifi_change = up_flag;
  return std::move(message).finish();
}

rtmsg main_table_route(std::uint8_t prefix_len) {
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = prefix_len;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_protocol = RTPROT_STATIC;
  route.rtm_scope = RT_SCOPE_UNIVERSE;
  route.rtm_type = RTN_UNICAST;
  return route;
}

bool is_multicast(Ipv4 address) { return (address[0] & 0xF0) == 0xE0; }

Ipv4 broadcast_of(Ipv4 address, std::uint8_t prefix_len) {
  const std::uint32_t host_bits = prefix_len == 0 ? 0xFFFFFFFFu : (1u << (32 - prefix_len)) - 1;
  Ipv4 broadcast = address;
  for (int octet = 0; octet < 4; ++octet) {
    broadcast[octet] |= static_cast<std::uint8_t>(host_bits >> (8 * (3 - octet)));
  }
  return broadcast;
}

// The fixed header at the start of a message's payload; null when the
// payload is too short to hold one.
template <class Fixed>
const Fixed* fixed_of(const Answer& answer) {
  if (answer.payload().size() < sizeof(Fixed)) return nullptr;
  return reinterpret_cast<const Fixed*>(answer.payload().data());
}

// Calls `visit(type, value)` for each well-formed attribute after the fixed
// header; stops at the first malformed one.
template <class Fixed, class Visit>
void for_each_attribute(const Answer& answer, Visit&& visit) {
  const auto payload = answer.payload();
  std::size_t at = MNL_ALIGN(sizeof(Fixed));
  while (at + MNL_ATTR_HDRLEN <= payload.size()) {
    nlattr attribute;
    std::memcpy(&attribute, payload.data() + at, sizeof attribute);
    if (attribute.nla_len < MNL_ATTR_HDRLEN || at + attribute.nla_len > payload.size()) return;
    const auto value = payload.subspan(at + MNL_ATTR_HDRLEN, attribute.nla_len - MNL_ATTR_HDRLEN);
    if (!visit(static_cast<std::uint16_t>(attribute.nla_type & NLA_TYPE_MASK), value)) return;
    at += MNL_ALIGN(attribute.nla_len);
  }
}

// The rtnexthop entries of an RTA_MULTIPATH value, each a fixed part and its
// own attributes; stops at the first malformed one.
void append_next_hop_links(std::span<const std::uint8_t> value, std::vector<std::uint32_t>& links) {
  std::size_t at = 0;
  while (at + sizeof(rtnexthop) <= value.size()) {
    rtnexthop hop;
    std::memcpy(&hop, value.data() + at, sizeof hop);
    if (hop.rtnh_len < sizeof hop || at + hop.rtnh_len > value.size()) return;
    if (hop.rtnh_ifindex > 0) links.push_back(static_cast<std::uint32_t>(hop.rtnh_ifindex));
    at += RTNH_ALIGN(hop.rtnh_len);
  }
}

}  // namespace

Message link_by_name_request(std::string_view name) {
  // The attribute length is 16 bits and covers the head and the zero byte.
  if (name.size() > 0xFFFF - MNL_ATTR_HDRLEN - 1) return {};
  Builder message(RTM_GETLINK, flags_get, sizeof(ifinfomsg), attribute_room(name.size() + 1));
  message.fixed<ifinfomsg>().ifi_family = AF_UNSPEC;
  std::vector<std::uint8_t> value(name.begin(), name.end());
  value.push_back(0);
  message.put(IFLA_IFNAME, value);
  return std::move(message).finish();
}

Message link_by_index_request(std::uint32_t index) { return link_request(RTM_GETLINK, flags_get, index, 0); }

Message link_up_request(std::uint32_t index) { return link_request(RTM_SETLINK, flags_create, index, IFF_UP); }

Message link_delete_request(std::uint32_t index) { return link_request(RTM_DELLINK, flags_ack, index, 0); }

Message address_add_request(std::uint32_t index, Ipv4 address, std::uint8_t prefix_len) {
  Builder message(RTM_NEWADDR, flags_create, sizeof(ifaddrmsg), 3 * attribute_room(4));
  auto& fixed = message.fixed<ifaddrmsg>();
  fixed.ifa_family = AF_INET;
  fixed.ifa_prefixlen = prefix_len;
  fixed.ifa_scope = RT_SCOPE_UNIVERSE;
  fixed.ifa_index = index;
  // A multicast address goes without any attribute; the kernel refuses it.
  if (!is_multicast(address)) {
    message.put(IFA_ADDRESS, address);
    message.put(IFA_LOCAL, address);
    if (prefix_len <= 30) message.put(IFA_BROADCAST, broadcast_of(address, prefix_len));
  }
  return std::move(message).finish();
}

Message address_dump_request() { return Builder(RTM_GETADDR, flags_dump, sizeof(ifaddrmsg)).finish(); }

Message address_delete_request(std::span<const std::uint8_t> dumped) {
  const auto body = dumped.subspan(NLMSG_HDRLEN);
  Message bytes = Builder(RTM_DELADDR, flags_ack, 0).finish();
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.resize(MNL_ALIGN(bytes.size()), 0);
  reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  return bytes;
}

Message route_add_request(Ipv4 dest, std::uint8_t prefix_len, std::uint32_t index) {
  Builder message(RTM_NEWROUTE, flags_create, sizeof(rtmsg), 2 * attribute_room(4));
  message.fixed<rtmsg>() = main_table_route(prefix_len);
  message.put(RTA_DST, dest);
  message.put_u32(RTA_OIF, index);
  return std::move(message).finish();
}

Message route_dump_request() {
  Builder message(RTM_GETROUTE, flags_dump, sizeof(rtmsg));
  auto& route = message.fixed<rtmsg>();
  route.rtm_family = AF_INET;
  route.rtm_table = RT_TABLE_MAIN;
  return std::move(message).finish();
}

Message noop_request() { return Builder(NLMSG_NOOP, flags_ack, 0).finish(); }

bool message_fits(const nlmsghdr* header, int remaining) {
  // Not mnl_nlmsg_ok: it compares the length as an int, so a length of 2^31
  // or more would pass and be read far past the datagram.
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(remaining);
}

std::string render_answer(const Answer& answer) {
  const nlmsghdr& header = answer.header();
  std::string payload;
  for (std::uint8_t byte : answer.payload()) {
    payload += fmt::format("{}{}", payload.empty() ? "" : ", ", byte);
  }
  return fmt::format(
      "NetlinkMessage {{ header: NetlinkHeader {{ length: {}, message_type: {}, flags: {}, "
      "sequence_number: {}, port_number: {} }}, payload: [{}] }}",
      header.nlmsg_len, header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq, header.nlmsg_pid, payload);
}

std::optional<std::uint32_t> link_index_of(const Answer& answer) {
  const auto* link = fixed_of<ifinfomsg>(answer);
  if (link == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(link->ifi_index);
}

std::optional<std::uint32_t> address_index_of(const Answer& answer) {
  const auto* address = fixed_of<ifaddrmsg>(answer);
  if (address == nullptr) return std::nullopt;
  return address->ifa_index;
}

std::optional<std::uint8_t> route_dst_len_of(const Answer& answer) {
  const auto* route = fixed_of<rtmsg>(answer);
  if (route == nullptr) return std::nullopt;
  return route->rtm_dst_len;
}

std::optional<std::uint32_t> route_table_of(const Answer& answer) {
  const auto* route = fixed_of<rtmsg>(answer);
  if (route == nullptr) return std::nullopt;
  std::uint32_t table = route->rtm_table;
  for_each_attribute<rtmsg>(answer, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    if (type != RTA_TABLE || value.size() < sizeof table) return true;
    std::memcpy(&table, value.data(), sizeof table);
    return false;
  });
  return table;
}

std::vector<std::uint32_t> route_output_links_of(const Answer& answer) {
  std::vector<std::uint32_t> links;
  std::vector<std::uint32_t> next_hops;
  if (fixed_of<rtmsg>(answer) == nullptr) return links;
  for_each_attribute<rtmsg>(answer, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    if (type == RTA_OIF && value.size() >= sizeof(std::uint32_t)) {
      std::uint32_t index;
      std::memcpy(&index, value.data(), sizeof index);
      links.push_back(index);
    } else if (type == RTA_MULTIPATH) {
      append_next_hop_links(value, next_hops);
    }
    return true;
  });
  links.insert(links.end(), next_hops.begin(), next_hops.end());
  return links;
}

std::optional<std::string> link_name_of(const Answer& answer) {
  std::optional<std::string> name;
  if (fixed_of<ifinfomsg>(answer) == nullptr) return name;
  for_each_attribute<ifinfomsg>(answer, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    if (type != IFLA_IFNAME) return true;
    const auto* bytes = reinterpret_cast<const char*>(value.data());
    name.emplace(bytes, ::strnlen(bytes, value.size()));
    return false;
  });
  return name;
}

}  // namespace tolvane::route
