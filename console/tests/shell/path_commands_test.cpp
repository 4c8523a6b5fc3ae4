/*
 * Runs path commands by name with a JSON body and compares the JSON answer or the failure text.
 * The home folder comes from a lookup that the helper passes in, so the results don't depend on
 * the user who runs the test.
 */
#include "shell/path_commands.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

using nlohmann::json;

// The lookup knows HOME only. Directory 7 therefore ends as "unknown path", while 99 gets its own
// text because it is no base directory at all.
Result<json> run(std::string_view name, const json& body) {
  return path_command(name, body, [](BaseDirectory d) -> std::optional<std::filesystem::path> {
    if (d == BaseDirectory::HOME) return std::filesystem::path("/home/u");
    return std::nullopt;
  });
}

TEST(PathCommands, AnswersAndErrors) {
  struct Case {
    const char* name;
    json body;
    json want;  // a string starting with "error: " stands for the failure text
  } cases[] = {
      {"resolve_directory", {{"directory", 21}}, "/home/u"},
      {"resolve_directory", {{"directory", 21}, {"path", "a/./b/"}}, "/home/u/a/b"},
      {"resolve_directory", {{"directory", 7}}, "error: unknown path"},
      {"resolve_directory", {{"directory", 99}}, "error: unknown base directory 99"},
      {"resolve_directory", {{"directory", "Home"}}, "error: invalid args `directory`: expected a base directory"},
      {"join", {{"paths", {"a", "/b", "c"}}}, "/b/c"},
      {"join", {{"paths", json::array()}}, "."},
      {"join", {{"paths", {"a", 1}}}, "error: invalid args `paths`: expected a list of paths"},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", {{"path", "a/../../b"}}, "../b"},
      {"dirname", {{"path", "/"}}, "error: Path does not have a parent"},
      {"dirname", {{"path", "a"}}, "error: Path does not have a parent"},
      {"dirname", {{"path", "/a/"}}, "/"},
      {"extname", {{"path", "/a/b"}}, "error: Path does not have an extension"},
      {"extname", {{"path", "/a/.hidden"}}, "error: Path does not have an extension"},
      {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", "b.txt"}}, "b.txt"},
      {"basename", {{"path", "/"}}, "error: Path does not have a basename"},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", json::object(), "error: invalid args `path`: expected a path"},
      {"frobnicate", {{"path", "/x"}}, "error: Command plugin:path|frobnicate not found"},
  };
  // An absolute part restarts a join, so a, /b, c gives /b/c. In a/../../b the first .. cancels a
  // and the second remains, which gives ../b. An ext equal to the whole name is not removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body.dump());
    auto got = run(c.name, c.body);
    // The type is checked first because get<std::string>() throws on an answer such as true. The 7
    // below is the length of "error: ".
    if (c.want.is_string() && c.want.get<std::string>().rfind("error: ", 0) == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.want.get<std::string>().substr(7));
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vornale
