/*
 * Checks two shared-state helpers with a small counter as payload: a registry that keeps the first
 * object given for a type, and a lock wrapper that counts as broken once a holder leaves by
 * exception.
 */
#include "support/guarded.hpp"
#include "support/state_registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vornale {
namespace {

struct Counter {
  int value = 0;
};

TEST(StateRegistry, FirstRegistrationWinsAndMissingStatesAreNull) {
  StateRegistry r;
  EXPECT_EQ(r.try_get<Counter>(), nullptr);
  EXPECT_TRUE(r.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(r.manage(std::make_shared<Counter>(Counter{2})));
  ASSERT_NE(r.try_get<Counter>(), nullptr);
  EXPECT_EQ(r.try_get<Counter>()->value, 1);
}

TEST(Guarded, HolderThatFailsMidwayLeavesTheStateBroken) {
  Guarded<Counter> g;
  {
    auto l = g.lock();
    ASSERT_TRUE(l);
    (*l)->value = 1;
  }
  EXPECT_FALSE(g.is_broken());
  try {
    auto l = g.lock();
    (*l)->value = 2;
    // The value 2 is already written and the lock still held when the scope is left, so
    // lock_anyway below sees the half-done change.
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_broken());
  EXPECT_FALSE(g.lock());                   // users report their own "is locked" text
  EXPECT_EQ(g.lock_anyway()->value, 2);     // writers that must go on still get in
}

}  // namespace
}  // namespace vornale
