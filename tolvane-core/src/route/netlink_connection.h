// A call's netlink connection (the default-route search has a second one for
// its link lookups): a NETLINK_ROUTE socket watched by the runtime, requests
// numbered from 1, and the answers to each request handed out as a stream
// that is read as it is asked for. The socket is closed when the connection
// is destroyed, that is when the call's operation ends.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "error/net_error.h"
#include "error/netlink_request_error.h"
#include "route/netlink_message.h"
#include "route/netlink_runtime.h"

namespace tolvane::route {

template <class T = void>
using NetResult = std::expected<T, error::NetError>;

// One item of an answer stream: a delivered message, or the request's failure.
using AnswerItem = std::expected<Answer, error::NetlinkRequestError>;

class Connection;

// The answers to one request, in arrival order, read from the socket one
// datagram at a time as they are asked for, so a reader that stops early
// leaves the rest of a dump with the kernel. An acknowledgement or
// NLMSG_DONE ends the stream without being an item; an error answer, or an
// NLMSG_DONE that carries an error, is an item. Destroying the stream withdraws interest: later answers are dropped.
class AnswerStream {
 public:
  AnswerStream(AnswerStream&& other) noexcept;
  AnswerStream& operator=(AnswerStream&&) = delete;
  ~AnswerStream();

  // The next item, waiting for it if need be; nullopt once the stream ended.
  std::optional<AnswerItem> next();

  // Reads every answer of the request now and keeps them, for a reader that
  // must not send anything until the kernel has made the whole of a dump.
  void read_ahead();

  // Reads to the end; the first error item ends the reading and is returned.
  // Other items are passed over.
  std::expected<void, error::NetlinkRequestError> until_end();
  // The next item, with an answer of another type than `type` turned into
  // an unexpected-answer failure; nullopt once the stream ended.
  std::optional<AnswerItem> next_of_type(std::uint16_t type);

 private:
  friend class Connection;
  AnswerStream(Connection* connection, std::uint32_t seq) : connection_(connection), seq_(seq) {}
  // A request that never reached the connection: one failure item, then the end.
  explicit AnswerStream(error::NetlinkRequestError failure) : failure_(std::move(failure)) {}

  Connection* connection_ = nullptr;
  std::uint32_t seq_ = 0;
  std::optional<error::NetlinkRequestError> failure_;
};

class Connection {
 public:
  // Opens and watches the socket; returns the errno on failure.
  static std::expected<std::unique_ptr<Connection>, int> open(NetlinkRuntime& runtime);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Stamps the next sequence number and sends. Once the connection has
  // ended, the stream holds only "A netlink request failed". A dump sent
  // before anything was read on the socket is preceded by a NLMSG_NOOP
  // round trip (so it goes out as the second request).
  AnswerStream request(Message message);

  // Asks the kernel to check requests strictly and to filter dumps by what
  // their headers say (NETLINK_GET_STRICT_CHK); returns the errno of a
  // kernel that has no such option.
  std::expected<void, int> check_strictly();

 private:
  friend class AnswerStream;

  struct Pending {
    std::uint32_t seq;
    bool expects_ack;
    bool complete = false;
    // Its stream is gone: answers are dropped, and the entry goes with the last one.
    bool abandoned = false;
    std::deque<AnswerItem> items;
  };

  Connection(NetlinkRuntime& runtime, UniqueFd socket);

  Pending* find(std::uint32_t seq);
  void forget(std::uint32_t seq);
  // A stream was destroyed: a request still answering is read on and dropped.
  void abandon(std::uint32_t seq);
  // Reads the rest of every abandoned request, dropping it.
  void finish_abandoned();
  // Hands out the next message that has come, reading the next datagram
  // once the last one is used up, or waits in the runtime when none is
  // ready. A failed socket ends the connection.
  void receive();
  // The next message of the datagram in the buffer; null once it is used up.
  const nlmsghdr* next_message();
  void read_datagram();
  // Takes the datagram in the buffer off the socket's queue.
  bool drop_head();
  void deliver(const nlmsghdr& header);
  void keep(Pending& pending, AnswerItem item);
  void complete(Pending& pending);
  // The socket failed: every pending stream ends with what it already holds
  // and, if it was still waiting, a failure.
  void end();

  NetlinkRuntime* runtime_;
  UniqueFd socket_;
  std::uint32_t last_seq_ = 0;
  bool ended_ = false;
  std::vector<Pending> pending_;
  // The datagram being handed out, message by message, and how much of it is.
  std::vector<std::uint8_t> buffer_;
  std::size_t head_length_ = 0;
  std::size_t head_used_ = 0;
  bool head_queued_ = false;  // it is still first in the socket's queue
  bool received_ = false;     // a datagram has been read: the kernel knows the read size
};

// The first step of every operation: the call's own connection. A failure
// reads "{context}: {os error text}".
NetResult<std::unique_ptr<Connection>> open_netlink_handle(NetlinkRuntime& runtime,
                                                           std::string_view context = "netlink");

}  // namespace tolvane::route
