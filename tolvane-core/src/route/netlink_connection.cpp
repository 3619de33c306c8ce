#include "route/netlink_connection.h"

#include <libmnl/libmnl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tolvane::route {

using error::NetlinkRequestError;

AnswerStream::AnswerStream(AnswerStream&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), seq_(other.seq_), failure_(std::move(other.failure_)) {
  other.failure_.reset();
}

AnswerStream::~AnswerStream() {
  if (connection_ != nullptr) connection_->forget(seq_);
}

std::optional<AnswerItem> AnswerStream::next() {
  if (failure_) {
    auto item = std::unexpected(std::move(*failure_));
    failure_.reset();
    return item;
  }
  if (connection_ == nullptr) return std::nullopt;
  for (;;) {
    Connection::Pending* pending = connection_->find(seq_);
    if (pending == nullptr) return std::nullopt;
    if (!pending->items.empty()) {
      AnswerItem item = std::move(pending->items.front());
      pending->items.pop_front();
      return item;
    }
    if (pending->complete) return std::nullopt;
    connection_->receive();
  }
}

std::expected<void, NetlinkRequestError> AnswerStream::until_end() {
  while (auto item = next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
  }
  return {};
}

std::optional<AnswerItem> AnswerStream::next_of_type(std::uint16_t type) {
  auto item = next();
  if (item && *item && (*item)->type() != type) {
    return std::unexpected(NetlinkRequestError::unexpected_answer(render_answer(**item)));
  }
  return item;
}

std::expected<std::unique_ptr<Connection>, int> Connection::open(NetlinkRuntime& runtime) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return std::unexpected(errno);
  int non_blocking = 1;
  if (::ioctl(socket.get(), FIONBIO, &non_blocking) != 0) return std::unexpected(errno);
  if (auto watched = runtime.watch(socket.get()); !watched) return std::unexpected(watched.error());
  return std::unique_ptr<Connection>(new Connection(runtime, std::move(socket)));
}

AnswerStream Connection::request(Message message) {
  if (ended_) return AnswerStream(NetlinkRequestError::not_delivered());
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  header->nlmsg_seq = ++last_seq_;
  header->nlmsg_pid = 0;
  pending_.push_back(Pending{header->nlmsg_seq, (header->nlmsg_flags & NLM_F_ACK) != 0, false, {}});
  AnswerStream stream(this, header->nlmsg_seq);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(socket_.get(), message.data(), message.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    // Requests to the kernel are handled within the send; a refusal of the
    // send itself means the socket is of no further use.
    end();
    break;
  }
  return stream;
}

Connection::Pending* Connection::find(std::uint32_t seq) {
  auto found = std::ranges::find(pending_, seq, &Pending::seq);
  return found == pending_.end() ? nullptr : &*found;
}

void Connection::forget(std::uint32_t seq) { std::erase_if(pending_, [seq](const Pending& p) { return p.seq == seq; }); }

void Connection::end() {
  ended_ = true;
  for (Pending& pending : pending_) {
    // A request still waiting for its answer did not succeed: an unanswered
    // change or a cut-off dump must not read as done.
    if (!pending.complete) pending.items.push_back(std::unexpected(NetlinkRequestError::not_delivered()));
    pending.complete = true;
  }
}

void Connection::receive() {
  if (ended_) return end();
  // Every datagram that is ready is read before the caller goes on. The
  // kernel makes the next part of a dump while the previous part is read, so
  // the whole dump is taken in before any item is acted upon: a deletion
  // made while the kernel's dump is still under way would shift the list the
  // kernel resumes from, and addresses would go unreported.
  bool read_any = false;
  for (;;) {
    // The datagram's full length, so that no answer is ever cut short.
    const ssize_t length = ::recv(socket_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!read_any) runtime_->wait();
        return;
      }
      // EINTR: try again; ENOBUFS: some broadcast was lost, our answers were not.
      if (errno == EINTR || errno == ENOBUFS) continue;
      return end();
    }
    if (buffer_.size() < static_cast<std::size_t>(length)) buffer_.resize(static_cast<std::size_t>(length));
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t got = ::recvfrom(socket_.get(), buffer_.data(), buffer_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return end();
    }
    read_any = true;
    // Only the kernel answers requests; anything else is not ours to read.
    if (sender.nl_pid == 0) dispatch(static_cast<std::size_t>(got));
  }
}

void Connection::dispatch(std::size_t length) {
  int remaining = static_cast<int>(length);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.data()); message_fits(header, remaining);
       header = mnl_nlmsg_next(header, &remaining)) {
    deliver(*header);
  }
}

void Connection::deliver(const nlmsghdr& header) {
  Pending* pending = find(header.nlmsg_seq);
  if (pending == nullptr || pending->complete) return;  // answers no request that is still read
  switch (header.nlmsg_type) {
    case NLMSG_ERROR: {
      if (header.nlmsg_len < NLMSG_HDRLEN + sizeof(int)) return;
      const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(&header));
      if (answer->error != 0) pending->items.push_back(std::unexpected(NetlinkRequestError::refused(answer->error)));
      pending->complete = true;
      return;
    }
    case NLMSG_DONE:
    case NLMSG_NOOP:
      pending->complete = true;
      return;
    case NLMSG_OVERRUN:
      return;
    default: {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
      pending->items.push_back(Answer{std::vector<std::uint8_t>(bytes, bytes + header.nlmsg_len)});
      if ((header.nlmsg_flags & NLM_F_MULTI) == 0 && !pending->expects_ack) pending->complete = true;
      return;
    }
  }
}

NetResult<std::unique_ptr<Connection>> open_netlink_handle(NetlinkRuntime& runtime, std::string_view context) {
  auto connection = Connection::open(runtime);
  if (!connection) return std::unexpected(error::NetError::message(fmt::format("{}: {}", context, os_error_text(connection.error()))));
  return std::move(*connection);
}

}  // namespace tolvane::route
