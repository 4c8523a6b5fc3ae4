// The image list's pure parts: version numbers of Android version texts and of image names, test images.
#include "commands/mirrors/android_mirrors.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(MirrorVersions, AndroidVersionTextsAndNameVersions) {
  // Repeated "and" is dropped, so " andand12 " gives 12, but the mixed "Andand12" gives 0. Text
  // left over, a fraction or a value beyond 64 bits also gives 0.
  const std::pair<const char*, std::uint64_t> os[] = {
      {"and13", 13}, {"And13", 13}, {"13", 13}, {"android13", 0}, {" andand12 ", 12}, {"Andand12", 0},
      {"+7", 7},     {"", 0},       {"1.5", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [text, n] : os) EXPECT_EQ(os_version_number(text), n) << text;

  using Parts = std::vector<std::uint64_t>;
  // In "a-b_vV3..x1" the version starts after the last separator; both v's are skipped, and the
  // empty part and "x1" each count 0, giving 3, 0, 0.
  const std::pair<const char*, Parts> names[] = {
      {"img-V2.10.3", {2, 10, 3}}, {"img_1.0.5beta", {1, 0, 5}}, {"img-2024", {2024}}, {"img-", {0}},
      {"plain", {0}},              {"a-b_vV3..x1", {3, 0, 0}},   {"7", {7}},
  };
  for (const auto& [name, parts] : names) EXPECT_EQ(name_version_parts(name), parts) << name;

  EXPECT_TRUE(is_test_image("QLM-13.TEST-v1"));
  EXPECT_FALSE(is_test_image("QLM-13-test"));
}

TEST(MirrorVersions, StateAndDeviceTypeFilters) {
  std::vector<AndroidMirror> list(3);
  list[0].state = "1";
  list[0].ttype = "x";
  list[0].ttype2 = std::vector<std::string>{"Q1"};
  list[1].state = "1 ";
  list[2].state = "1";
  list[2].ttype = "q1";
  list[2].name = "n.test";
  MirrorFilter f;
  f.device_type = "q1";
  // Edits the list in place and sets is_test from the name. The first entry stays through ttype2
  // despite its upper case, the last through ttype.
  filter_mirrors(list, f);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].is_test);
  EXPECT_TRUE(list[1].is_test);
}

}  // namespace
}  // namespace vornale
