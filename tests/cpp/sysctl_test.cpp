// The refusals of the /proc/sys writer, which happen before any file is
// opened. Real writes are tested inside a private network namespace.
#include "sysctl/write_sysctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace tolvane::sysctl {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(WriteSysctl, KeyLeavingProcSysIsRefusedBeforeOpening) {
  const std::string name = fmt::format("tolvane_sysctl_escape_{}", ::getpid());
  const std::string target = "/tmp/" + name;
  for (const std::string& key : {".tmp." + name, "/tmp/" + name}) {
    const auto result = write_sysctl_value(key, "1");
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().kind(), NetError::Kind::Message);
    EXPECT_EQ(result.error().to_text(),
              fmt::format("sysctl write {} = 1: the key must not begin with '.' or '/' "
                          "(it would name a path outside /proc/sys)",
                          key));
    EXPECT_FALSE(exists(target)) << key;
  }
}

TEST(WriteSysctl, PathLeavingProcSysIsRefusedBeforeOpening) {
  const std::string name = fmt::format("tolvane_sysctl_path_escape_{}", ::getpid());
  for (const std::string& path : {"/tmp/" + name, "net/../../../tmp/" + name, "../../tmp/" + name, std::string("..")}) {
    const auto result = write_sysctl_path(path, "1");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().to_text(),
              fmt::format("sysctl write {} = 1: the path must be relative to /proc/sys and must not contain '..'", path));
  }
  EXPECT_FALSE(exists("/tmp/" + name));
}

TEST(WriteSysctl, NulByteIsRefused) {
  using namespace std::string_view_literals;
  const auto dotted = write_sysctl_value("net.ipv4.\0x"sv, "1");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().to_text(), "sysctl write net.ipv4.\0x = 1: file name contained an unexpected NUL byte"sv);
  const auto path = write_sysctl_path("net/ipv4/\0x"sv, "1");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_text(), "sysctl write net/ipv4/\0x = 1: file name contained an unexpected NUL byte"sv);
}

}  // namespace
}  // namespace tolvane::sysctl
