#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "disk/paths.h"

namespace tolvane::disk {
namespace {

struct ParentCase {
  std::string path;
  std::optional<std::string> parent;
};

TEST(DiskPaths, ParentFollowsComponentsNotCharacters) {
  const ParentCase cases[] = {
      {"", std::nullopt},   {"/", std::nullopt},     {"/.", std::nullopt},  {"disk.img", ""},
      {".", ""},            {"..", ""},              {"/a", "/"},           {"//a", "/"},
      {"a/b", "a"},         {"img//disk.img", "img"}, {"a/b/", "a"},         {"a/b//", "a"},
      {"./a", "."},         {"a/./b", "a"},          {"a/b/.", "a"},        {"a/..", "a"},
      {"/x/y/z.img", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_of(c.path), c.parent) << "path: '" << c.path << "'";
}

TEST(DiskPaths, TempPathSitsBesideTheTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {"disk.img", "disk.img.tmp"},
      {"/var/lib/img/disk.img", "/var/lib/img/disk.img.tmp"},
      {"/disk.img", "/disk.img.tmp"},
      {"img//disk.img", "img/disk.img.tmp"},
      {"img/disk.img/", "img/disk.img.tmp"},
      {"./disk.img", "./disk.img.tmp"},
      {"a/./b", "a/b.tmp"},
  };
  for (const auto& [target, temp] : cases) {
    const auto made = sibling_temp_path(target, ".tmp");
    ASSERT_TRUE(made) << target << ": " << made.error().text();
    EXPECT_EQ(*made, temp);
  }
}

TEST(DiskPaths, TempPathNeedsAPlainLastName) {
  for (const std::string target : {"", "/", ".", "..", "a/..", "/a/b/.."}) {
    const auto made = sibling_temp_path(target, ".tmp");
    ASSERT_FALSE(made) << target;
    EXPECT_EQ(made.error().text(), "target path has no filename: " + target);
  }
}

}  // namespace
}  // namespace tolvane::disk
