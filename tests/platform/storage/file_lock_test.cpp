// The lock of a file object: one holder at a time across threads, taken again by its holder
// as often as it likes, and given to another thread only when the holder has let go of every
// take.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cfb.h"

namespace {

using tv::cfb::FileLock;

TEST(FileLockThreads, ThreadsTakeItOneAtATime) {
  FileLock lock;
  long counter = 0;  // changed only under the lock: a second holder would lose increments
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<FileLock> outer(lock);
        const long seen = counter;
        {
          std::lock_guard<FileLock> inner(lock);  // taken again by its holder
          counter = seen + 1;
        }
        if (i % 64 == 0) std::this_thread::yield();  // let the others find it held
        counter += 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2L * kThreads * kRounds);
}

TEST(FileLockThreads, StaysHeldUntilEveryTakeIsGivenBack) {
  FileLock lock;
  lock.lock();
  lock.lock();
  lock.lock();
  lock.unlock();
  lock.unlock();  // still held once
  std::atomic<bool> started{false}, got{false};
  std::thread other([&] {
    started = true;
    lock.lock();
    got = true;
    lock.unlock();
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(got.load()) << "another thread took the lock while it was held";
    std::this_thread::yield();
  }
  lock.unlock();
  other.join();
  EXPECT_TRUE(got.load());
  // Free again: this thread takes it at once.
  lock.lock();
  lock.unlock();
}

}  // namespace
