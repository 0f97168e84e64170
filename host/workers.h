// The little of threads the tool needs, on the system's own primitives: a lock, a condition to
// wait for, a way to run N threads to their end, the processor count, and whether a stream is
// a terminal. (The Windows tool chain's C++ library has no std::thread in its win32 thread model.)
#pragma once
#include "win32.h"

#include <cstdio>
#include <functional>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace host {

#ifdef _WIN32
class Mutex {
 public:
  Mutex() { InitializeCriticalSection(&cs_); }
  ~Mutex() { DeleteCriticalSection(&cs_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { EnterCriticalSection(&cs_); }
  void unlock() { LeaveCriticalSection(&cs_); }
  CRITICAL_SECTION* native() { return &cs_; }

 private:
  CRITICAL_SECTION cs_;
};

class Condition {
 public:
  Condition() { InitializeConditionVariable(&cv_); }
  // Called with `m` locked; returns with it locked.
  void Wait(Mutex& m) { SleepConditionVariableCS(&cv_, m.native(), INFINITE); }
  void NotifyAll() { WakeAllConditionVariable(&cv_); }

 private:
  CONDITION_VARIABLE cv_;
};

inline unsigned ProcessorCount() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
}

inline bool IsTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }

struct ThreadStart {
  const std::function<void(unsigned)>* body;
  unsigned index;
};

inline DWORD WINAPI ThreadMain(LPVOID p) {
  ThreadStart* s = static_cast<ThreadStart*>(p);
  (*s->body)(s->index);
  return 0;
}

// Runs body(0) .. body(n-1), each on a thread of its own, and waits for all of them.
inline void RunThreads(unsigned n, const std::function<void(unsigned)>& body) {
  std::vector<ThreadStart> starts(n);
  std::vector<HANDLE> threads;
  for (unsigned i = 0; i < n; ++i) {
    starts[i] = {&body, i};
    HANDLE h = CreateThread(nullptr, 0, ThreadMain, &starts[i], 0, nullptr);
    if (h) threads.push_back(h);
    else body(i);
  }
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}
#else
class Mutex {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class Condition {
 public:
  void Wait(Mutex& m) {
    std::unique_lock<std::mutex> lock(m.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

inline unsigned ProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

inline bool IsTerminal(std::FILE* f) { return isatty(fileno(f)) != 0; }

inline void RunThreads(unsigned n, const std::function<void(unsigned)>& body) {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(body, i);
  body(0);
  for (auto& t : threads) t.join();
}
#endif

class Locked {
 public:
  explicit Locked(Mutex& m) : m_(m) { m_.lock(); }
  ~Locked() { m_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Mutex& m_;
};

}  // namespace host
