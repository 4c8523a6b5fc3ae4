/*
 * Tests a queue that gathers page scripts and plain actions and hands them back as one ordered
 * list. The push that finds it empty returns true, so one flush is scheduled for everything pushed
 * until the next take.
 */
#include "shell/script_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

TEST(ScriptBatch, OnlyTheFirstPushSchedulesAFlushUntilTaken) {
  ScriptBatch b;
  EXPECT_TRUE(b.push_script(1, 1, "a()"));
  EXPECT_FALSE(b.push_script(1, 1, "b()"));
  EXPECT_FALSE(b.push_action([] {}));
  EXPECT_EQ(b.take().size(), 2u);
  EXPECT_TRUE(b.take().empty());
  EXPECT_TRUE(b.push_action([] {}));
}

TEST(ScriptBatch, JoinsConsecutiveScriptsOfOnePageAndKeepsTheOrder) {
  ScriptBatch b;
  std::vector<std::string> ran;
  b.push_script(1, 7, "m(0)");
  b.push_script(1, 7, "m(1)");
  b.push_script(2, 3, "n(0)");
  b.push_action([&] { ran.push_back("answer"); });
  b.push_script(2, 3, "n(1)");
  b.push_script(1, 8, "after-reload()");
  const auto out = b.take();
  ASSERT_EQ(out.size(), 5u);
  // Each joined script has its own try block, so an error in m(0) doesn't stop m(1).
  EXPECT_EQ(out[0].script, "try{m(0)\n}catch(e){console.error(e)}\ntry{m(1)\n}catch(e){console.error(e)}\n");
  EXPECT_EQ(out[0].window, 1u);
  EXPECT_EQ(out[0].page, 7u);
  EXPECT_EQ(out[1].script, "n(0)");  // alone: unchanged
  ASSERT_TRUE(out[2].action);
  out[2].action();
  EXPECT_EQ(ran, std::vector<std::string>{"answer"});
  EXPECT_EQ(out[3].script, "n(1)");  // an answer in between keeps its place
  EXPECT_EQ(out[4].page, 8u);        // another page of the same window is not joined
}

}  // namespace
}  // namespace vornale
