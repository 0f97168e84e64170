// The two small lock classes of the diagnostics log: a process-local, re-entrant critical
// section and a scope guard that enters it on construction and leaves it on destruction.
#pragma once
#include "win32.h"

namespace utility {

class CCriticalSection {
 public:
  CCriticalSection();
  virtual ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Lock();
  void Unlock();

 private:
  CRITICAL_SECTION m_section;
};

class CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection* section);
  virtual ~CSingleLock();
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

 private:
  CCriticalSection* m_section;
  bool m_locked;
};

}  // namespace utility
