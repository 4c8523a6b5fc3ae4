/*
 * Checks that the poster merges neighbouring texts of one key into a single piece of queued work
 * without changing the order of anything posted. The tests stand in for the event loop: posted
 * work collects in a vector and runs when the test says so, which decides what can still be
 * joined.
 */
#include "shell/joining_poster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vornale {
namespace {

// A loop that runs queued work only when told to, recording what reached it.
struct Loop {
  std::vector<JoiningPoster::Work> queue;
  std::vector<std::string> seen;
  // The cap of 16 bytes is small enough for a test to cross. The lambda holds this, so a Loop must
  // stay where it was made.
  JoiningPoster poster{[this](JoiningPoster::Work w) { queue.push_back(std::move(w)); }, 16};

  void text(const std::string& key, const std::string& t) {
    poster.post_text(key, t, [this, key](std::string joined) { seen.push_back(key + "=" + joined); });
  }
  void work(const std::string& name) {
    poster.post([this, name] { seen.push_back(name); });
  }
  void run() {
    // The batch is moved out first, so work posted while it runs would wait for the next run and
    // not disturb this loop.
    auto now = std::move(queue);
    queue.clear();
    for (auto& w : now) w();
  }
};

TEST(JoiningPoster, JoinsOnlyBackToBackTextsOfOneKeyAndKeepsTheOrder) {
  Loop loop;
  loop.text("p", "a;");
  loop.text("p", "b;");
  loop.work("answer");
  loop.text("p", "c;");
  loop.text("q", "x;");
  loop.text("p", "d;");
  loop.text("p", "e;");
  // Seven texts and one work item become five entries: a+b, answer, c, x, d+e.
  EXPECT_EQ(loop.queue.size(), 5u);
  loop.run();
  EXPECT_EQ(loop.seen, (std::vector<std::string>{"p=a;b;", "answer", "p=c;", "q=x;", "p=d;e;"}));
}

TEST(JoiningPoster, ATakenTextIsNotJoinedAndTheCapStartsAnotherRun) {
  Loop loop;
  loop.text("p", "a;");
  loop.run();
  loop.text("p", "b;");  // the first run was taken: a new one starts
  loop.text("p", "0123456789;");
  loop.text("p", "cdef;");  // 2 + 11 + 5 bytes: over the cap of 16
  loop.run();
  EXPECT_EQ(loop.seen, (std::vector<std::string>{"p=a;", "p=b;0123456789;", "p=cdef;"}));
}

TEST(JoiningPoster, TextsFromSeveralThreadsAllArriveInEachThreadsOrder) {
  std::vector<JoiningPoster::Work> queue;
  // Each thread posts 2390 bytes, far below this cap. The vector has no lock, so the test relies
  // on the poster handing over work one call at a time.
  JoiningPoster poster([&](JoiningPoster::Work w) { queue.push_back(std::move(w)); }, 1 << 20);
  std::string got;
  auto post_many = [&](char c) {
    for (int i = 0; i < 500; ++i)
      poster.post_text("p", std::string(1, c) + std::to_string(i) + ",", [&](std::string t) { got += t; });
  };
  std::thread a(post_many, 'a');
  std::thread b(post_many, 'b');
  a.join();
  b.join();
  for (auto& w : queue) w();
  for (char c : {'a', 'b'}) {
    std::size_t at = 0;
    for (int i = 0; i < 500; ++i) {
      // Searching onward from the previous hit proves the order within one thread while letting
      // the two threads interleave. The letter and comma keep "a1," from matching inside "a11,".
      const auto next = got.find(std::string(1, c) + std::to_string(i) + ",", at);
      ASSERT_NE(next, std::string::npos) << c << i;
      at = next + 1;
    }
  }
}

}  // namespace
}  // namespace vornale
