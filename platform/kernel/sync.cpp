// Critical sections, Sleep and process/thread ids by their Windows names (see tv/kernel.h).
//
// A critical section is a re-entrant lock: the owning thread may enter it again and must leave
// it as often. As on Windows, initialising one needs no memory and cannot fail (the module's
// static objects make theirs while it loads, where nothing may fail): the lock is the LockCount
// word itself, -1 free, 0 held, 1 held with threads perhaps waiting, and a waiting thread
// sleeps on that word with C++20's atomic wait (a futex here). OwningThread and RecursionCount
// tell who holds it how often.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tv/kernel.h"
#include "tv/seams/kernel.h"

namespace {

constexpr LONG kFree = -1, kHeld = 0, kContended = 1;

// The id is asked for at every EnterCriticalSection, and each gettid() is a system call: each
// thread keeps its own once asked. A forked child's one thread has another id, so the child
// forgets the copy it inherited.
thread_local DWORD t_threadId __attribute__((tls_model("initial-exec"))) = 0;  // as t_lastError
void ForgetThreadId() { t_threadId = 0; }

HANDLE Me() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())); }

bool OwnedByMe(LPCRITICAL_SECTION cs, HANDLE me) {
  return std::atomic_ref<HANDLE>(cs->OwningThread).load(std::memory_order_relaxed) == me;
}

void Owned(LPCRITICAL_SECTION cs, HANDLE me) {
  std::atomic_ref<HANDLE>(cs->OwningThread).store(me, std::memory_order_relaxed);
  cs->RecursionCount = 1;
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->DebugInfo = nullptr;
  cs->LockCount = kFree;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->SpinCount = 0;
  cs->LockSemaphore = nullptr;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  InitializeCriticalSection(cs);
  cs->SpinCount = dwSpinCount;
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  const HANDLE me = Me();
  if (OwnedByMe(cs, me)) {
    ++cs->RecursionCount;
    return;
  }
  std::atomic_ref<LONG> state(cs->LockCount);
  LONG seen = kFree;
  if (!state.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
    // Taken: say that a thread waits, and sleep until the holder leaves.
    if (seen != kContended) seen = state.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state.wait(kContended, std::memory_order_relaxed);
      seen = state.exchange(kContended, std::memory_order_acquire);
    }
  }
  Owned(cs, me);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const HANDLE me = Me();
  if (OwnedByMe(cs, me)) {
    ++cs->RecursionCount;
    return TRUE;
  }
  LONG seen = kFree;
  if (!std::atomic_ref<LONG>(cs->LockCount)
           .compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
    return FALSE;
  Owned(cs, me);
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount > 0) return;
  std::atomic_ref<HANDLE>(cs->OwningThread).store(nullptr, std::memory_order_relaxed);
  std::atomic_ref<LONG> state(cs->LockCount);
  if (state.exchange(kFree, std::memory_order_release) == kContended) state.notify_one();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  cs->LockCount = kFree;
  cs->OwningThread = nullptr;
  cs->RecursionCount = 0;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (auto& hook = tv::seams::kernel().sleep; hook) {
    hook(dwMilliseconds);
    return;
  }
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  timespec ts{time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD WINAPI GetCurrentProcessId(void) { return DWORD(::getpid()); }
DWORD WINAPI GetCurrentThreadId(void) {
  if (t_threadId == 0) {
    static const bool forgetsAtFork = pthread_atfork(nullptr, nullptr, ForgetThreadId) == 0;
    (void)forgetsAtFork;
    t_threadId = DWORD(::gettid());
  }
  return t_threadId;
}

}  // extern "C"
