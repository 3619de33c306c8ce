// The failure of one netlink request as the connection reports it.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::error {

class NetlinkRequestError {
 public:
  enum class Kind : std::uint8_t {
    Refused,           // an NLMSG_ERROR answer with a non-zero code, or an NLMSG_DONE with one
    NotDelivered,      // the connection's request queue is closed
    UnexpectedAnswer,  // an answer of another message type than the request reads
  };

  // `code` is the error field of the NLMSG_ERROR answer, or the payload of
  // the NLMSG_DONE (a negative errno); its absolute value is shown.
  static NetlinkRequestError refused(std::int32_t code) { return NetlinkRequestError(Kind::Refused, code, {}); }
  static NetlinkRequestError not_delivered() { return NetlinkRequestError(Kind::NotDelivered, 0, {}); }
  // `rendering` is a debug rendering of the whole answer, header and payload.
  static NetlinkRequestError unexpected_answer(std::string rendering) {
    return NetlinkRequestError(Kind::UnexpectedAnswer, 0, std::move(rendering));
  }

  Kind kind() const { return kind_; }
  // The code of a Refused answer, as received (0 for the other kinds).
  std::int32_t code() const { return code_; }

  // "Received a netlink error message {os error text}", "A netlink request
  // failed", or "Received an unexpected message {rendering}".
  std::string to_text() const;

 private:
  NetlinkRequestError(Kind kind, std::int32_t code, std::string rendering)
      : kind_(kind), code_(code), rendering_(std::move(rendering)) {}

  Kind kind_;
  std::int32_t code_;
  std::string rendering_;
};

}  // namespace tolvane::error
