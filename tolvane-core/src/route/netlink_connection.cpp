#include "route/netlink_connection.h"

#include <libmnl/libmnl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tolvane::route {

using error::NetlinkRequestError;

AnswerStream::AnswerStream(AnswerStream&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), seq_(other.seq_), failure_(std::move(other.failure_)) {
  other.failure_.reset();
}

AnswerStream::~AnswerStream() {
  if (connection_ != nullptr) connection_->abandon(seq_);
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

void AnswerStream::read_ahead() {
  if (connection_ == nullptr) return;
  for (;;) {
    const Connection::Pending* pending = connection_->find(seq_);
    if (pending == nullptr || pending->complete) return;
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

namespace {

// The kernel makes each part of a dump as large as the longest read the
// socket has seen, up to about 32 KiB, and one route, link or address must
// fit a part whole: reads of this size let it make the largest parts it can.
// A longer datagram still makes the buffer grow.
constexpr std::size_t kReceiveSize = 32 * 1024;

bool is_dump(const Message& message) {
  return (reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
}

}  // namespace

Connection::Connection(NetlinkRuntime& runtime, UniqueFd socket)
    : runtime_(&runtime), socket_(std::move(socket)), buffer_(kReceiveSize) {}

std::expected<void, int> Connection::check_strictly() {
  const int on = 1;
  if (::setsockopt(socket_.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

AnswerStream Connection::request(Message message) {
  finish_abandoned();
  if (ended_) return AnswerStream(NetlinkRequestError::not_delivered());
  // The first part of a dump is made as the request is sent, sized by the
  // reads made so far; on a socket never read that is a small part, and a
  // route too big for it would end the dump there without a word, that
  // route and every later one missing. A round trip first gives the kernel
  // one read of the full size.
  if (!received_ && is_dump(message)) (void)request(noop_request()).until_end();
  if (ended_) return AnswerStream(NetlinkRequestError::not_delivered());
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  header->nlmsg_seq = ++last_seq_;
  header->nlmsg_pid = 0;
  pending_.push_back(Pending{header->nlmsg_seq, (header->nlmsg_flags & NLM_F_ACK) != 0, false, false, {}});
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

void Connection::abandon(std::uint32_t seq) {
  Pending* pending = find(seq);
  if (pending == nullptr) return;
  if (pending->complete) return forget(seq);
  pending->abandoned = true;
  pending->items.clear();
}

void Connection::finish_abandoned() {
  // The kernel goes on with a dump whose reader stopped early only as the
  // socket is read, and starts no other dump on it until that one is done.
  while (!ended_ && std::ranges::any_of(pending_, &Pending::abandoned)) receive();
}

void Connection::end() {
  ended_ = true;
  std::erase_if(pending_, [](const Pending& p) { return p.abandoned; });
  for (Pending& pending : pending_) {
    // A request still waiting for its answer did not succeed: an unanswered
    // change or a cut-off dump must not read as done.
    if (!pending.complete) pending.items.push_back(std::unexpected(NetlinkRequestError::not_delivered()));
    pending.complete = true;
  }
}

void Connection::receive() {
  if (ended_) return end();
  if (const nlmsghdr* message = next_message()) return deliver(*message);
  read_datagram();
}

const nlmsghdr* Connection::next_message() {
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.data() + head_used_);
  const int remaining = static_cast<int>(head_length_ - head_used_);
  if (!message_fits(header, remaining)) return nullptr;
  head_used_ += std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), static_cast<std::size_t>(remaining));
  return header;
}

void Connection::read_datagram() {
  // A datagram is read where it lies and taken off the queue only when the
  // next one is wanted: each read of the socket makes the kernel make the
  // next part of a dump, so a reader that has what it needs leaves the rest
  // of the dump unmade.
  if (head_queued_ && !drop_head()) return end();
  head_length_ = head_used_ = 0;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    // MSG_TRUNC gives the datagram's full length, so no answer is ever cut short.
    const ssize_t length = ::recvfrom(socket_.get(), buffer_.data(), buffer_.size(), MSG_PEEK | MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return runtime_->wait();
      // EINTR: try again; ENOBUFS: some broadcast was lost, our answers were not.
      if (errno == EINTR || errno == ENOBUFS) continue;
      return end();
    }
    if (static_cast<std::size_t>(length) > buffer_.size()) {
      buffer_.resize(static_cast<std::size_t>(length));
      continue;
    }
    head_queued_ = true;
    received_ = true;
    // Only the kernel answers requests; anything else is not ours to read.
    if (sender.nl_pid == 0) head_length_ = static_cast<std::size_t>(length);
    return;
  }
}

bool Connection::drop_head() {
  for (;;) {
    if (::recv(socket_.get(), nullptr, 0, MSG_TRUNC) >= 0) {
      head_queued_ = false;
      return true;
    }
    if (errno != EINTR && errno != ENOBUFS) return false;
  }
}

void Connection::deliver(const nlmsghdr& header) {
  Pending* pending = find(header.nlmsg_seq);
  if (pending == nullptr || pending->complete) return;  // answers no request that is still read
  switch (header.nlmsg_type) {
    case NLMSG_ERROR: {
      if (header.nlmsg_len < NLMSG_HDRLEN + sizeof(int)) return;
      const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(&header));
      if (answer->error != 0) keep(*pending, std::unexpected(NetlinkRequestError::refused(answer->error)));
      return complete(*pending);
    }
    case NLMSG_DONE: {
      // A dump the kernel could not finish ends with the negative errno as
      // the payload of its NLMSG_DONE; a whole one carries 0.
      std::int32_t code = 0;
      if (header.nlmsg_len >= NLMSG_HDRLEN + sizeof code) {
        std::memcpy(&code, mnl_nlmsg_get_payload(&header), sizeof code);
      }
      if (code < 0) keep(*pending, std::unexpected(NetlinkRequestError::refused(code)));
      return complete(*pending);
    }
    case NLMSG_NOOP:
      return complete(*pending);
    case NLMSG_OVERRUN:
      return;
    default: {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
      keep(*pending, Answer{std::vector<std::uint8_t>(bytes, bytes + header.nlmsg_len)});
      if ((header.nlmsg_flags & NLM_F_MULTI) == 0 && !pending->expects_ack) complete(*pending);
      return;
    }
  }
}

void Connection::keep(Pending& pending, AnswerItem item) {
  if (!pending.abandoned) pending.items.push_back(std::move(item));
}

void Connection::complete(Pending& pending) {
  pending.complete = true;
  if (pending.abandoned) forget(pending.seq);
}

NetResult<std::unique_ptr<Connection>> open_netlink_handle(NetlinkRuntime& runtime, std::string_view context) {
  auto connection = Connection::open(runtime);
  if (!connection) return std::unexpected(error::NetError::message(fmt::format("{}: {}", context, os_error_text(connection.error()))));
  return std::move(*connection);
}

}  // namespace tolvane::route
