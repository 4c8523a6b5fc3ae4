/*
 * Exercises Broadcast, BoundedQueue, AsyncMutex and WaitList, mostly by stepping an io_context by
 * hand. Coroutines are spawned and poll() runs them until they park; the test then sends, closes
 * or releases, and a later poll() or run() shows who was woken and in what order. Strands and
 * extra threads come in where it matters which thread does the waking. Results collect in vectors
 * owned by the test, whose final contents are compared once the context has gone quiet or its
 * threads are joined.
 */
#include "support/async_mutex.hpp"
#include "support/broadcast.hpp"
#include "support/bounded_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornale {
namespace {

namespace asio = boost::asio;

TEST(Broadcast, EveryReceiverSeesTheSameSharedPayload) {
  auto ch = Broadcast<std::string>::create(4);
  auto a = ch->subscribe();
  auto b = ch->subscribe();
  EXPECT_EQ(ch->send(std::string(65536, 'x')), 2u);
  auto ra = a.try_recv();
  auto rb = b.try_recv();
  ASSERT_EQ(ra.status, Broadcast<std::string>::Status::ITEM);
  ASSERT_EQ(rb.status, Broadcast<std::string>::Status::ITEM);
  EXPECT_EQ(ra.item.get(), rb.item.get());  // one allocation, not a copy per receiver
  // Taking the item moved a's own position past it; with the channel still open, nothing new reads
  // as EMPTY rather than CLOSED.
  EXPECT_EQ(a.try_recv().status, Broadcast<std::string>::Status::EMPTY);
}

TEST(Broadcast, LateSubscriberStartsAtTheSendersPosition) {
  auto ch = Broadcast<int>::create(8);
  ch->send(1);
  // Subscribing between the two sends fixes the starting point: 1 is neither delivered nor counted
  // as missed, so the first read is an ITEM and not LAGGED.
  auto r = ch->subscribe();
  ch->send(2);
  auto got = r.try_recv();
  ASSERT_EQ(got.status, Broadcast<int>::Status::ITEM);
  EXPECT_EQ(*got.item, 2);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedThenGetsTheOldestKept) {
  auto ch = Broadcast<int>::create(3);
  auto slow = ch->subscribe();
  // Ten sends into room for three keep 7, 8 and 9 and drop 0 to 6, hence 7 missed. Reporting the
  // lag also moves the receiver on to the oldest kept item, so the next read gives 7 and not a
  // second LAGGED.
  for (int i = 0; i < 10; ++i) ch->send(i);
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.status, Broadcast<int>::Status::LAGGED);
  EXPECT_EQ(lag.missed, 7u);
  for (int expect : {7, 8, 9}) {
    auto r = slow.try_recv();
    ASSERT_EQ(r.status, Broadcast<int>::Status::ITEM);
    EXPECT_EQ(*r.item, expect);
  }
  EXPECT_EQ(slow.try_recv().status, Broadcast<int>::Status::EMPTY);
}

TEST(Broadcast, ClosedAfterDrainingAndReceiverCountFollowsLifetimes) {
  auto ch = Broadcast<int>::create(4);
  {
    auto r = ch->subscribe();
    ch->send(5);
    ch->close();
    // Closing does not discard what was sent before it: 5 still comes out first, and CLOSED shows
    // only once nothing is left to read.
    EXPECT_EQ(r.try_recv().status, Broadcast<int>::Status::ITEM);
    EXPECT_EQ(r.try_recv().status, Broadcast<int>::Status::CLOSED);
    // The count follows the Receiver object, not the channel's state, so a closed channel still
    // counts r until the scope ends.
    EXPECT_EQ(ch->receiver_count(), 1u);
  }
  EXPECT_EQ(ch->receiver_count(), 0u);
}

TEST(Broadcast, AwaitingReceiverIsWokenBySend) {
  asio::io_context io;
  auto ch = Broadcast<int>::create(4);
  std::vector<int> got;
  // subscribe() runs in the capture list, while co_spawn is being called, so the receiver exists
  // before either send even though the coroutine body starts only in poll().
  asio::co_spawn(io, [&, r = ch->subscribe()]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto x = co_await r.recv();
      if (x.status == Broadcast<int>::Status::CLOSED) co_return;
      got.push_back(*x.item);
    }
  }, asio::detached);
  io.poll();
  ch->send(1);
  ch->send(2);
  io.poll();
  ch->close();
  // The unfinished coroutine keeps the context in work, so run() returns only after CLOSED has
  // ended it; a close that failed to wake it would hang here.
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A spreading broadcast: a sender on the io threads resumes its waiting receivers inside send (itself, or helpers
// posted to the io threads when more threads run them); one outside them leaves every receiver to its queue.
// Either way every receiver gets every item, in order.
TEST(Broadcast, SpreadingSendResumesWaitersInsideSendOnlyOnTheIoThreads) {
  struct Case {
    const char* name;
    std::size_t receivers;
    std::size_t lanes;
    bool sender_on_io_thread;
    // Whether the receivers are expected to have taken the item by the time send returns.
    bool resumed_inside_send;
  };
  const std::vector<Case> cases{
      {"one receiver, on the io thread", 1, 4, true, true},
      {"many receivers, more lanes than threads", 8, 3, true, true},
      {"many receivers, one lane", 8, 1, true, true},
      {"many receivers, sender outside the io threads", 8, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ch = Broadcast<int>::create(8, c.lanes);
    std::vector<std::vector<int>> got(c.receivers);
    for (std::size_t i = 0; i < c.receivers; ++i) {
      // Each receiver has a strand of its own, different from the sender's, so being resumed
      // inside send does not depend on sharing the sender's strand.
      asio::co_spawn(asio::make_strand(io), [&, i, r = ch->subscribe()]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto x = co_await r.recv();
          if (x.status == Broadcast<int>::Status::CLOSED) co_return;
          got[i].push_back(*x.item);
        }
      }, asio::detached);
    }
    io.poll();  // all parked
    for (int item = 1; item <= 3; ++item) {
      std::size_t inside = 0;
      const auto send = [&] {
        ch->send(item);
        // Runs right after send returns. A receiver holding as many entries as the current item's
        // number has already taken it: for item 2 that means a list of size 2.
        for (const auto& g : got) inside += g.size() == static_cast<std::size_t>(item) ? 1 : 0;
      };
      // The posted lambda runs in the poll() below, which makes this thread an io thread for that
      // time; the direct call runs while nothing is running the context.
      if (c.sender_on_io_thread) asio::post(asio::make_strand(io), send);
      else send();
      io.restart();
      // Also lets receivers left to their queues take the item and park again, so the next round
      // starts with all of them waiting.
      io.poll();
      EXPECT_EQ(inside, c.resumed_inside_send ? c.receivers : 0u);
    }
    ch->close();
    io.restart();
    io.run();
    for (const auto& g : got) EXPECT_EQ(g, (std::vector<int>{1, 2, 3}));
  }
}

// Many receivers on their own strands, a sender on the io threads and several threads running them: the helpers
// and the sender share the receivers out, and each still sees every item once and in order.
TEST(Broadcast, SpreadingSendOnSeveralThreadsDeliversEveryItemInOrder) {
  constexpr int RECEIVERS = 24;
  constexpr int ITEMS = 200;
  asio::io_context io;
  // The capacity equals the number of items, so a receiver that has read nothing by the last send
  // still has all 200 kept for it and cannot lag.
  auto ch = Broadcast<int>::create(ITEMS, 4);
  std::vector<std::vector<int>> got(RECEIVERS);
  std::atomic<int> finished{0};
  for (int i = 0; i < RECEIVERS; ++i) {
    // Each inner vector is written by one coroutine on one strand, so it needs no lock; finished
    // is atomic because receivers may end on different threads at once.
    asio::co_spawn(asio::make_strand(io), [&, i, r = ch->subscribe()]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto x = co_await r.recv();
        if (x.status == Broadcast<int>::Status::CLOSED) break;
        if (x.status == Broadcast<int>::Status::ITEM) got[static_cast<std::size_t>(i)].push_back(*x.item);
      }
      ++finished;
    }, asio::detached);
  }
  io.poll();
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int item = 0; item < ITEMS; ++item) {
      ch->send(item);
      // Pauses after items 0, 20, 40 and so on up to 180, ten times in all, which gives receivers
      // time to catch up and park between bursts.
      if (item % 20 == 0) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    ch->close();
  }, asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  // Each run() returns once the sender and all receivers have ended. Joining before reading makes
  // the vectors visible here without a lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), RECEIVERS);
  std::vector<int> all(ITEMS);
  for (int i = 0; i < ITEMS; ++i) all[static_cast<std::size_t>(i)] = i;
  for (const auto& g : got) EXPECT_EQ(g, all);
}

TEST(BoundedQueue, TrySendAnswersQueuedFullAndClosedAndCloseKeepsItems) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.try_send(1), SendResult::QUEUED);
  EXPECT_EQ(q.try_send(2), SendResult::QUEUED);
  EXPECT_EQ(q.try_send(3), SendResult::FULL);
  q.close();
  // The queue is still full at this point, so CLOSED takes precedence over FULL.
  EXPECT_EQ(q.try_send(4), SendResult::CLOSED);

  asio::io_context io;
  std::vector<int> got;
  bool ended = false;
  // recv() gives an empty optional only when the queue is both closed and drained, which is what
  // ends the loop and sets ended.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q.recv()) got.push_back(*v);
    ended = true;
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));  // what was queued before close is still delivered
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, ConsumerWaitsForProducersOnOtherThreads) {
  asio::io_context io;
  // Four producers push 400 items through 128 places, so they can meet a full queue and have to
  // retry.
  BoundedQueue<int> q(128);
  int sum = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q.recv()) sum += *v;
  }, asio::detached);
  std::thread consumer([&] { io.run(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= 100; ++i) {
        while (q.try_send(i) == SendResult::FULL) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing must wait for the producers: a try_send on a closed queue answers CLOSED, which ends
  // the retry loop and would lose that value from the sum.
  q.close();
  consumer.join();
  // Each producer adds 1 to 100, which is 5050; four of them make 20200.
  EXPECT_EQ(sum, 4 * 5050);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndTryLockCannotOvertake) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  // The coroutines start in the order they were spawned on this single thread, so they queue for
  // the lock as 0 to 4.
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);  // held across a suspension
    }, asio::detached);
  }
  io.poll();  // all five are queued now
  EXPECT_TRUE(order.empty());
  // Ownership passes to waiter 0 within release(), although its coroutine cannot resume until io
  // runs again.
  first.release();
  EXPECT_FALSE(m.try_lock());  // handed to the oldest waiter, not free for a newcomer
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// Racing a wait against a timer: the timer wins, the wait is taken back, and what comes later goes to the next
// waiter instead of the cancelled one.
using namespace boost::asio::experimental::awaitable_operators;

// The usual right-hand side of a race: `||` yields a variant whose index() is 1 when this sleep
// ends first and 0 when the left wait does, and it cancels the loser.
asio::awaitable<void> short_sleep() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CancelledWaits, LoserOfARaceIsSkippedByLaterWakeUps) {
  asio::io_context io;
  BoundedQueue<int> q(4);
  AsyncMutex m;
  auto ch = Broadcast<int>::create(4);
  std::vector<std::string> log;
  // Keeps the mutex taken so that the lock() below has to wait and can lose its race.
  auto held = m.try_lock();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = ch->subscribe();
    // Building the race starts neither side; both waits begin at the co_await in the next
    // statement.
    auto q_race = q.recv() || short_sleep();
    log.push_back("queue:" + std::to_string((co_await std::move(q_race)).index()));
    auto m_race = m.lock() || short_sleep();
    log.push_back("mutex:" + std::to_string((co_await std::move(m_race)).index()));
    auto b_race = r.recv() || short_sleep();
    log.push_back("broadcast:" + std::to_string((co_await std::move(b_race)).index()));

    EXPECT_EQ(q.try_send(7), SendResult::QUEUED);
    auto v = co_await q.recv();  // the cancelled receive did not take it
    log.push_back("item:" + std::to_string(v.value_or(-1)));
    // The one waiter was cancelled, so the release must leave the mutex free instead of handing it
    // to a coroutine that no longer waits.
    held.release();
    EXPECT_TRUE(m.try_lock());  // not handed to the cancelled waiter
    // The cancelled recv() did not move r's position, so 9 is the next item for it.
    ch->send(9);
    auto got = co_await r.recv();
    log.push_back("sent:" + std::to_string(*got.item));
  }, asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"queue:1", "mutex:1", "broadcast:1", "item:7", "sent:9"}));
}

TEST(CancelledWaits, WinningWaitStillGetsItsItemOrLock) {
  asio::io_context io;
  BoundedQueue<int> q(4);
  AsyncMutex m;
  std::vector<std::string> log;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The delay lets the other coroutine park in q.recv() first, so the item arrives at a waiter
    // and not in an idle queue.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await later.async_wait(asio::use_awaitable);
    EXPECT_EQ(q.try_send(3), SendResult::QUEUED);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The race must cancel this timer when the item wins; otherwise io.run() would go on for an
    // hour.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto race = q.recv() || never.async_wait(asio::use_awaitable);
    auto won = co_await std::move(race);
    log.push_back("queue:" + std::to_string(won.index()) + ":" + std::to_string(std::get<0>(won).value_or(-1)));
    auto g = co_await m.lock();
    log.push_back(std::string("locked:") + (g ? "yes" : "no"));
  }, asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"queue:0:3", "locked:yes"}));
}

TEST(WaitListDeferred, WakesTakenWaitersOnlyWhenDestroyedAndSkipsCancelledOnes) {
  asio::io_context io;
  std::mutex mutex;
  WaitList waiters;
  bool ready = false;
  std::vector<std::string> log;
  for (const std::string name : {"raced", "plain"}) {
    // name is copied into the closure because the loop variable is gone before io runs the
    // coroutine.
    asio::co_spawn(io, [&, name]() -> asio::awaitable<void> {
      if (name == "raced") {
        auto race = waiters.wait(mutex, [&] { return ready; }) || short_sleep();
        log.push_back(name + ":" + std::to_string((co_await std::move(race)).index()));
      } else {
        co_await waiters.wait(mutex, [&] { return ready; });
        log.push_back(name + ":woken");
      }
    }, asio::detached);
  }
  io.poll();  // both parked
  // Held in an optional so that the test can pick the moment of destruction with reset().
  std::optional<WaitList::Deferred> woken(std::in_place);
  {
    std::lock_guard lock(mutex);
    ready = true;
    // Moves both waiters out of the list under the lock without resuming either. The plain one
    // stays silent through the next 50 ms although ready is already true.
    waiters.take_all(*woken);
  }
  io.run_for(std::chrono::milliseconds(50));  // the raced wait loses to its timer meanwhile
  EXPECT_EQ(log, (std::vector<std::string>{"raced:1"}));
  // The raced coroutine has finished by now, so destroying the Deferred must resume the plain
  // waiter and pass over the other's entry.
  woken.reset();
  io.restart();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"raced:1", "plain:woken"}));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(waiters.empty());
}

TEST(WaitListDeferred, ResumesAWaiterAtOnceOnlyWhenAskedAndOnTheWakersOwnStrand) {
  struct Case {
    const char* name;
    WaitList::Resume how;
    bool waker_on_io_thread;  // on the waiter's own strand; else a plain thread outside the io threads
    std::vector<std::string> order;
  };
  const std::vector<Case> cases{
      {"here, same strand", WaitList::Resume::HERE, true, {"woken", "waker goes on"}},
      {"here, outside the io threads", WaitList::Resume::HERE, false, {"waker goes on", "woken"}},
      {"queued, same strand", WaitList::Resume::QUEUED, true, {"waker goes on", "woken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto strand = asio::make_strand(io);
    std::mutex mutex;
    WaitList waiters;
    bool ready = false;
    std::vector<std::string> log;
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      co_await waiters.wait(mutex, [&] { return ready; });
      log.push_back("woken");
    }, asio::detached);
    io.poll();  // parked
    const auto wake = [&] {
      WaitList::Deferred woken(c.how);
      {
        // The lock ends before wake(), because a waiter resumed on this thread may lock the same
        // mutex, which would deadlock if it were still held.
        std::lock_guard lock(mutex);
        ready = true;
        EXPECT_TRUE(waiters.take_one(woken));
        EXPECT_FALSE(waiters.take_one(woken));  // only one was parked
      }
      // Waking explicitly, before the log line, is what makes the two orders distinguishable; left
      // to the destructor, the resume would come after "waker goes on" in each case.
      woken.wake();
      log.push_back("waker goes on");
    };
    if (c.waker_on_io_thread) asio::post(strand, wake);
    else wake();
    io.restart();
    io.run();
    EXPECT_EQ(log, c.order);
  }
}

}  // namespace
}  // namespace vornale
