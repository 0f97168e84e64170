// Critical sections, Sleep and process/thread ids by their Windows names (see tv/kernel.h).
//
// A critical section is a re-entrant mutex: the owning thread may enter it again and must leave
// it as often. InitializeCriticalSection creates the mutex and keeps it in LockSemaphore;
// DeleteCriticalSection frees it.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tv/kernel.h"
#include "tv/seams/kernel.h"

namespace {
std::recursive_mutex* MutexOf(LPCRITICAL_SECTION cs) { return static_cast<std::recursive_mutex*>(cs->LockSemaphore); }

// The id is asked for at every EnterCriticalSection, and each gettid() is a system call: each
// thread keeps its own once asked. A forked child's one thread has another id, so the child
// forgets the copy it inherited.
thread_local DWORD t_threadId = 0;
void ForgetThreadId() { t_threadId = 0; }
}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->DebugInfo = nullptr;
  cs->LockCount = -1;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->SpinCount = 0;
  cs->LockSemaphore = new std::recursive_mutex;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  InitializeCriticalSection(cs);
  cs->SpinCount = dwSpinCount;
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  MutexOf(cs)->lock();
  cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  ++cs->RecursionCount;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (!MutexOf(cs)->try_lock()) return FALSE;
  cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  ++cs->RecursionCount;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount == 0) cs->OwningThread = nullptr;
  MutexOf(cs)->unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete MutexOf(cs);
  cs->LockSemaphore = nullptr;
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
