// Kernel services: module and executable paths, file attributes, directories, Sleep and
// critical sections, declared for POSIX with the Windows names and signatures.
//
// Paths are native paths ("/" separated here) and are passed to the file system unchanged.
// Failures set the thread's last-error code (tv/lasterror.h) as Windows does.
#pragma once
#include "tv/base.h"
#include "tv/lasterror.h"

// ---- security attributes (accepted and ignored: POSIX permissions follow the umask) -----------
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// ---- file attributes ---------------------------------------------------------------------------
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// ---- critical sections ---------------------------------------------------------------------------
// The same six pointer-sized fields as Windows; here LockCount is the lock itself (see
// platform/kernel/sync.cpp: no memory is allocated for it, LockSemaphore stays null), and OwningThread and
// RecursionCount tell who holds it how often.
typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

#define INFINITE 0xFFFFFFFF

extern "C" {
// GetModuleFileNameW(null): the executable (/proc/self/exe). With a module handle (the address
// of anything inside a loaded shared object, as HINSTANCE): that shared object's file.
// Answers the number of characters copied without the terminator; when the buffer is too small
// the text is cut to nSize - 1 characters plus terminator, nSize is answered and the last error
// is ERROR_INSUFFICIENT_BUFFER, as on Windows.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// The module that contains this address (tv extension in spirit of GetModuleHandleExW with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS): the handle is the shared object's base address.
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI GetCurrentProcessId(void);
DWORD WINAPI GetCurrentThreadId(void);

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
}

// POSIX-side helpers for the platform layer and tests.
namespace tv {
// The native path separator: '\\' on Windows, '/' here. Code that composes paths uses this.
inline constexpr WCHAR kPathSeparator = u'/';
}  // namespace tv
