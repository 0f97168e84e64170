/*
 * Puts a log object back to its unnamed state and re-arms the once-per-process size check.
 * SetErrLogPath has to follow ResetErrLog, which clears the path; ResolveNames then keeps the path
 * it finds instead of composing one.
 */
#if !defined(_WIN32)
#include "errlog/test_hook.h"

#include <cstring>

struct ErrLogTestAccess {
  static void Reset(ErrLog& log) {
    utility::CSingleLock lock(&log.m_lock);
    log.m_quiet = false;
    std::memset(log.m_sourceName, 0, sizeof log.m_sourceName);
    std::memset(log.m_logPath, 0, sizeof log.m_logPath);
    log.m_sourceBytes = 0;
    log.m_named = false;
  }
  static void SetPath(ErrLog& log, const WCHAR* path) {
    utility::CSingleLock lock(&log.m_lock);
    wcsncpy_s(log.m_logPath, kErrLogTextField, path, _TRUNCATE);
  }
};

namespace tv::testing {
void ResetErrLog(ErrLog& log) {
  ErrLogTestAccess::Reset(log);
  s_sizeChecked = false;
}
void SetErrLogPath(ErrLog& log, const WCHAR* path) { ErrLogTestAccess::SetPath(log, path); }
}  // namespace tv::testing
#endif
