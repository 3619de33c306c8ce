#include "error/net_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "error/escape.h"

namespace tolvane::error {
namespace {

using Kind = NetError::Kind;

TEST(NetError, DisplayTexts) {
  const struct {
    NetError error;
    std::string text;
  } cases[] = {
      {NetError::exists(), "File exists"},
      {NetError::busy(), "Device or resource busy"},
      {NetError::permission_denied(), "Operation not permitted"},
      {NetError::device_not_found("eth9"), "Cannot find device \"eth9\""},
      {NetError::netlink_exists(), "RTNETLINK answers: File exists"},
      {NetError::no_such_device("kept, never shown"), "RTNETLINK answers: No such device"},
      {NetError::os(ENOENT), "No such file or directory (os error 2)"},
      {NetError::message("free text"), "free text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_text(), c.text);
}

TEST(NetError, FromErrno) {
  const struct {
    int errno_value;
    Kind kind;
    std::string text;
  } cases[] = {
      {EPERM, Kind::PermissionDenied, "Operation not permitted"},
      {ENXIO, Kind::NoSuchDevice, "RTNETLINK answers: No such device"},
      {ENODEV, Kind::NoSuchDevice, "RTNETLINK answers: No such device"},
      {EBUSY, Kind::Busy, "Device or resource busy"},
      {EEXIST, Kind::Exists, "File exists"},
      {EINVAL, Kind::Message, "tap0: errno 22"},
      {-5, Kind::Message, "tap0: errno -5"},
      {0, Kind::Message, "tap0: errno 0"},
  };
  for (const auto& c : cases) {
    const NetError error = NetError::from_errno(c.errno_value, "tap0");
    EXPECT_EQ(error.kind(), c.kind) << c.errno_value;
    EXPECT_EQ(error.to_text(), c.text) << c.errno_value;
  }
}

TEST(NetlinkRequestError, DisplayTexts) {
  EXPECT_EQ(NetlinkRequestError::refused(-EEXIST).to_text(), "Received a netlink error message File exists (os error 17)");
  EXPECT_EQ(NetlinkRequestError::refused(-EPERM).to_text(),
            "Received a netlink error message Operation not permitted (os error 1)");
  // A positive code reads the same: the absolute value is shown.
  EXPECT_EQ(NetlinkRequestError::refused(ENODEV).to_text(), "Received a netlink error message No such device (os error 19)");
  EXPECT_EQ(NetlinkRequestError::refused(INT32_MIN).to_text(),
            "Received a netlink error message Unknown error 2147483648 (os error 2147483648)");
  EXPECT_EQ(NetlinkRequestError::not_delivered().to_text(), "A netlink request failed");
  EXPECT_EQ(NetlinkRequestError::unexpected_answer("NetlinkMessage { .. }").to_text(),
            "Received an unexpected message NetlinkMessage { .. }");
}

struct CodeCase {
  std::string text;
  bool matches;
};

void expect_codes(std::string_view key, std::int32_t code, const std::vector<CodeCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_has_code(c.text, key, code), c.matches) << "key '" << key << "' text '" << c.text << "'";
  }
}

TEST(TextHasCode, ErrnoKey) {
  expect_codes("errno", 1,
               {
                   {"errno 1", true},
                   {"(errno 1)", true},
                   {"_errno 1", true},
                   {"errno\t 1", true},
                   {"errno +1", true},
                   {"errno 01", true},
                   {"errno 0000000001", true},
                   {"errno\n1", true},
                   {"errno\r\f 1", true},
                   {"errno \xC2\xA0\xE2\x80\x89\xE3\x80\x80\xE2\x80\xA8\x0B" "1", true},  // Unicode space after the separator
                   {"\xC3\xA9" "errno 1", true},  // non-ASCII letter before the key
                   {"errno 1.", true},
                   {"errno 1_", true},
                   {"errno 10", false},
                   {"errno 1x", false},
                   {"xerrno 1", false},
                   {"9errno 1", false},
                   {"errno: 1", false},
                   {"errno=1", false},
                   {"errno\x0B" "1", false},  // VT is not a separator
                   {"errno\xC2\xA0" "1", false},  // nor is a non-ASCII space
                   {"failed: errno", false},
                   {"errno ", false},
                   {"errno 12345678901", false},
                   {"errno -1", false},
                   {"errno + 1", false},
                   {"errno 2 then errno 1", true},
                   {"xerrno 1 errno 1", true},
                   {"", false},
               });
}

TEST(TextHasCode, ColonKeyAndSigns) {
  expect_codes("code:", -1,
               {
                   {"code:-1", true},
                   {"code: -1", true},
                   {"error code:-1)", true},
                   {"code:-01", true},
                   {"code:- 1", false},
                   {"code: 1", false},
                   {"code:-1a", false},
                   {"xcode:-1", false},
               });
  expect_codes("os error", 1, {{"Operation failed (os error 1)", true}, {"os error 11", false}});
  // The signed 32-bit range is the limit, both ends included.
  expect_codes("errno", INT32_MIN, {{"errno -2147483648", true}, {"errno -2147483649", false}});
  expect_codes("errno", INT32_MAX, {{"errno 2147483647", true}, {"errno +2147483647", true}});
  expect_codes("errno", 0, {{"errno 2147483648", false}, {"errno -0", true}});
}

TEST(ClassifyNetlinkFailure, PermissionForms) {
  const struct {
    std::string text;
    bool permission;
  } cases[] = {
      {"Received a netlink error message Operation not permitted (os error 1)", true},
      {"Operation not permitted", true},
      {"failed with errno 1", true},
      {"Operation failed (os error 1)", true},
      {"ErrorMessage { code: -1 }", true},
      {"refused (EPERM)", true},
      {"refused: EPERM", true},
      {"EPERM", true},
      {"\xC3\xA9" "EPERM\xC3\xA9", true},  // non-ASCII characters separate words
      {"refused X_EPERM", false},
      {"refused EPERMS", false},
      {"refused eperm", false},
      {"operation not permitted", false},
      {"errno 13", false},
      {"Received a netlink error message No such device (os error 19)", false},
  };
  for (const auto& c : cases) {
    const NetError error = classify_netlink_failure("ctx", c.text);
    if (c.permission) {
      EXPECT_EQ(error.kind(), Kind::PermissionDenied) << c.text;
    } else {
      EXPECT_EQ(error.kind(), Kind::Message) << c.text;
      EXPECT_EQ(error.to_text(), "ctx: " + c.text);
    }
  }
}

TEST(ClassifyAddFailure, ExistsBeforePermission) {
  EXPECT_EQ(classify_add_failure("add", NetlinkRequestError::refused(-EEXIST)).kind(), Kind::NetlinkExists);
  EXPECT_EQ(classify_add_failure("add", NetlinkRequestError::refused(-EEXIST)).to_text(),
            "RTNETLINK answers: File exists");
  EXPECT_EQ(classify_add_failure("add", NetlinkRequestError::unexpected_answer("EEXIST Operation not permitted")).kind(),
            Kind::NetlinkExists);
  EXPECT_EQ(classify_add_failure("add", NetlinkRequestError::refused(-EPERM)).kind(), Kind::PermissionDenied);
  const NetError other = classify_add_failure("add_route 10.0.0.0/24 dev tap0", NetlinkRequestError::refused(-ENETUNREACH));
  EXPECT_EQ(other.kind(), Kind::Message);
  EXPECT_EQ(other.to_text(),
            "add_route 10.0.0.0/24 dev tap0: Received a netlink error message Network is unreachable (os error 101)");
  EXPECT_EQ(classify_add_failure("ctx", NetlinkRequestError::not_delivered()).to_text(), "ctx: A netlink request failed");
}

TEST(Escaped, EveryByteOutsidePrintableAsciiAndTheBackslash) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"t\0x"s, "t\\x00x"},
      {"tap0", "tap0"},
      {"a b~", "a b~"},
      {"\t\x1f\x7f", "\\x09\\x1f\\x7f"},
      {"a\\b", "a\\x5cb"},
      {"t\xc3\xa4\xff", "t\\xc3\\xa4\\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.name), c.shown) << c.shown;
}

}  // namespace
}  // namespace tolvane::error
