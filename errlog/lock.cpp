/*
 * Wraps a Windows critical section and a scope guard for it; the guard keeps only a pointer, so
 * the section must be non-null and outlive the guard.
 */
#include "errlog/lock.h"

namespace utility {

CCriticalSection::CCriticalSection() { InitializeCriticalSection(&m_section); }
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&m_section); }
void CCriticalSection::Lock() { EnterCriticalSection(&m_section); }
void CCriticalSection::Unlock() { LeaveCriticalSection(&m_section); }

CSingleLock::CSingleLock(CCriticalSection* section) : m_section(section), m_locked(false) {
  m_section->Lock();
  m_locked = true;
}

CSingleLock::~CSingleLock() {
  if (m_locked) m_section->Unlock();
}

}  // namespace utility
