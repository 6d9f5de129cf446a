#include "registry/worker_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Waits until `ready` holds (the observable state a test orders its steps by).
// Fails the test instead of hanging when it never does.
::testing::AssertionResult eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "condition never held";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Threads that each take a permit, note their name, and give the permit back.
class Waiters {
 public:
  explicit Waiters(WorkerSlots& slots) : slots_(slots) {}
  ~Waiters() { joinAll(); }

  // Starts a waiter and returns once it stands in the line.
  void start(int name, std::stop_token stop = {}) {
    const std::size_t before = slots_.waiting();
    threads_.emplace_back([this, name, stop] {
      if (slots_.acquire(stop)) {
        record(name);
        slots_.release();
      } else {
        record(-name);  // gave up
      }
    });
    ASSERT_TRUE(eventually([&] { return slots_.waiting() == before + 1; }));
  }

  void record(int v) {
    std::lock_guard lk(mu_);
    order_.push_back(v);
  }

  std::vector<int> order() {
    std::lock_guard lk(mu_);
    return order_;
  }

  void joinAll() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  WorkerSlots& slots_;
  std::mutex mu_;
  std::vector<int> order_;
  std::vector<std::thread> threads_;
};

TEST(WorkerSlots, ServesWaitersInArrivalOrder) {
  WorkerSlots slots(1);
  ASSERT_TRUE(slots.acquire({}));
  Waiters w(slots);
  for (int i = 1; i <= 5; ++i) w.start(i);

  slots.release();
  w.joinAll();
  EXPECT_EQ(w.order(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(slots.available(), 1);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(WorkerSlots, LateComerDoesNotOvertakeAWaiterWhenAPermitFrees) {
  WorkerSlots slots(1);
  ASSERT_TRUE(slots.acquire({}));
  Waiters w(slots);
  w.start(1);

  // The permit frees and at once another caller asks: it must queue behind waiter 1.
  slots.release();
  ASSERT_TRUE(slots.acquire({}));
  w.record(2);
  slots.release();
  w.joinAll();
  EXPECT_EQ(w.order(), (std::vector<int>{1, 2}));
}

TEST(WorkerSlots, CancelledWaiterLeavesWithoutAPermitAndBlocksNoOne) {
  WorkerSlots slots(1);
  ASSERT_TRUE(slots.acquire({}));
  Waiters w(slots);
  std::stop_source first, middle;
  w.start(1, first.get_token());
  w.start(2, middle.get_token());
  w.start(3);

  // Both the head of the line and one in the middle give up while the permit is held.
  first.request_stop();
  ASSERT_TRUE(eventually([&] { return w.order().size() == 1; }));
  middle.request_stop();
  ASSERT_TRUE(eventually([&] { return w.order().size() == 2; }));
  EXPECT_EQ(w.order(), (std::vector<int>{-1, -2}));
  EXPECT_EQ(slots.waiting(), 1u);
  EXPECT_EQ(slots.available(), 0);

  slots.release();
  w.joinAll();
  EXPECT_EQ(w.order(), (std::vector<int>{-1, -2, 3}));
  EXPECT_EQ(slots.available(), 1);
}

TEST(WorkerSlots, PlaceTakenEarlierIsServedBeforeLaterCallers) {
  // A job takes its place when it is created; its thread may call in after a job
  // created later has already started waiting.
  WorkerSlots slots(1);
  ASSERT_TRUE(slots.acquire({}));
  const std::uint64_t early = slots.join();
  Waiters w(slots);
  w.start(2);
  std::thread first([&] {
    if (slots.acquire(early, {})) {
      w.record(1);
      slots.release();
    }
  });
  slots.release();
  first.join();
  w.joinAll();
  EXPECT_EQ(w.order(), (std::vector<int>{1, 2}));

  // A joined place given up through cancellation blocks no one behind it.
  ASSERT_TRUE(slots.acquire({}));
  const std::uint64_t dropped = slots.join();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(slots.acquire(dropped, stop.get_token()));
  slots.release();
  EXPECT_TRUE(slots.acquire({}));
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(WorkerSlots, AlreadyCancelledCallerGetsNothing) {
  WorkerSlots slots(1);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(slots.acquire(stop.get_token()));
  EXPECT_EQ(slots.available(), 1);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(WorkerSlots, PermitCountHoldsAndExtraReleasesAreHarmless) {
  WorkerSlots slots(2);
  slots.release();  // none taken: nothing happens
  EXPECT_EQ(slots.available(), 2);

  ASSERT_TRUE(slots.acquire({}));
  ASSERT_TRUE(slots.acquire({}));
  EXPECT_EQ(slots.available(), 0);

  Waiters w(slots);
  w.start(3);
  EXPECT_TRUE(w.order().empty());  // the third waits while two hold permits

  slots.release();
  w.joinAll();
  EXPECT_EQ(w.order(), (std::vector<int>{3}));
  EXPECT_EQ(slots.available(), 1);

  slots.release();
  slots.release();  // one more than was taken
  EXPECT_EQ(slots.available(), 2);
}

// ---- work that holds no thread while it waits ----

// Enqueued work that notes its name when granted (and, when told, gives the permit
// straight back, as a job does whose thread cannot be made) or when cancelled.
class Line {
 public:
  explicit Line(WorkerSlots& slots) : slots_(slots) {}

  void enqueue(int name, std::stop_token stop = {}, bool givesBack = false) {
    slots_.enqueue(
        stop,
        [this, name, givesBack] {
          record(name);
          if (givesBack) slots_.release();
        },
        [this, name] { record(-name); });
  }

  void record(int v) {
    std::lock_guard lk(mu_);
    order_.push_back(v);
  }
  std::vector<int> order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  WorkerSlots& slots_;
  std::mutex mu_;
  std::vector<int> order_;
};

TEST(WorkerSlotsLine, WorkIsGrantedInOrderAsPermitsFree) {
  WorkerSlots slots(2);
  Line line(slots);
  for (int i = 1; i <= 5; ++i) line.enqueue(i);
  // Two permits: the first two are granted at once, on the caller's thread.
  EXPECT_EQ(line.order(), (std::vector<int>{1, 2}));
  EXPECT_EQ(slots.available(), 0);
  EXPECT_EQ(slots.waiting(), 3u);

  slots.release();  // the next in line is granted on the releasing thread
  EXPECT_EQ(line.order(), (std::vector<int>{1, 2, 3}));
  slots.release();
  slots.release();
  EXPECT_EQ(line.order(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_EQ(slots.available(), 0);
}

TEST(WorkerSlotsLine, WorkThatGivesItsPermitBackPassesItOn) {
  WorkerSlots slots(1);
  Line line(slots);
  line.enqueue(1);
  // Three in a row cannot start and give the permit back; the line goes on behind them.
  for (int i = 2; i <= 4; ++i) line.enqueue(i, {}, true);
  line.enqueue(5);
  line.enqueue(6);
  EXPECT_EQ(line.order(), (std::vector<int>{1}));

  slots.release();
  EXPECT_EQ(line.order(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(slots.available(), 0);
  EXPECT_EQ(slots.waiting(), 1u);
}

TEST(WorkerSlotsLine, CancelledWorkLeavesAtOnceWithoutAPermit) {
  WorkerSlots slots(1);
  Line line(slots);
  line.enqueue(1);
  std::stop_source second, third;
  line.enqueue(2, second.get_token());
  line.enqueue(3, third.get_token());
  line.enqueue(4);

  // Cancelled while it waits: `cancelled` runs before request_stop returns.
  third.request_stop();
  EXPECT_EQ(line.order(), (std::vector<int>{1, -3}));
  second.request_stop();
  EXPECT_EQ(line.order(), (std::vector<int>{1, -3, -2}));
  EXPECT_EQ(slots.waiting(), 1u);
  EXPECT_EQ(slots.available(), 0);

  // The permit goes to the one left; a cancellation after the grant changes nothing.
  slots.release();
  EXPECT_EQ(line.order(), (std::vector<int>{1, -3, -2, 4}));
  std::stop_source late;
  line.enqueue(5, late.get_token());
  slots.release();
  late.request_stop();
  EXPECT_EQ(line.order(), (std::vector<int>{1, -3, -2, 4, 5}));

  // Work cancelled before it asks never takes a place.
  std::stop_source before;
  before.request_stop();
  line.enqueue(6, before.get_token());
  EXPECT_EQ(line.order().back(), -6);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(WorkerSlotsLine, BlockedCallersAndWaitingWorkShareOneLine) {
  WorkerSlots slots(1);
  ASSERT_TRUE(slots.acquire({}));
  Line line(slots);
  Waiters blocked(slots);
  line.enqueue(1);
  blocked.start(2);
  line.enqueue(3);

  slots.release();  // to work 1, which keeps it
  EXPECT_EQ(line.order(), (std::vector<int>{1}));
  slots.release();  // to the blocked caller 2, who gives it back, and so on to work 3
  blocked.joinAll();
  EXPECT_TRUE(eventually([&] { return line.order().size() == 2; }));
  EXPECT_EQ(line.order(), (std::vector<int>{1, 3}));
  EXPECT_EQ(blocked.order(), (std::vector<int>{2}));
}

TEST(WorkerSlotsLine, CancelRacingTheGrantRunsExactlyOneOfThem) {
  for (int round = 0; round < 200; ++round) {
    WorkerSlots slots(1);
    ASSERT_TRUE(slots.acquire({}));
    std::atomic<int> granted{0}, cancelled{0};
    std::stop_source stop;
    slots.enqueue(
        stop.get_token(), [&] { ++granted; }, [&] { ++cancelled; });
    std::thread canceller([&] { stop.request_stop(); });
    slots.release();
    canceller.join();
    ASSERT_EQ(granted + cancelled, 1) << "round " << round;
    EXPECT_EQ(slots.available(), granted ? 0 : 1) << "round " << round;
    EXPECT_EQ(slots.waiting(), 0u);
  }
}

}  // namespace
}  // namespace quorvel
