// Windows base types, results, GUIDs and the COM core interfaces, declared for POSIX.
//
// These declarations are source-compatible with the Windows headers: the same names, the same
// widths and argument orders. WCHAR is 16 bits (char16_t), LONG/ULONG/DWORD are 32 bits even on
// LP64 systems, and STDMETHODCALLTYPE is empty. Code outside platform/ includes "win32.h", never
// this file directly.
#pragma once
#ifdef _WIN32
#error "tv/base.h is the POSIX stand-in; on Windows the system headers are used"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include "tv/zero_unit.h"

// ---- integer and character types -------------------------------------------------------------
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::int32_t INT;
typedef std::uint32_t UINT;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
// An int, not a bool: any nonzero value counts as true, so test against FALSE or zero rather than
// comparing with TRUE.
typedef int BOOL;
typedef BYTE BOOLEAN;
typedef char CHAR;
typedef unsigned char UCHAR;
// A type distinct from wchar_t, so literals need the u prefix and the C library's wcs functions do
// not accept it.
typedef char16_t WCHAR;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::int64_t __int64;
// The _PTR types are as wide as a pointer. Passing a pointer through ULONG or DWORD instead would
// drop its upper half on a 64-bit system.
typedef std::uintptr_t ULONG_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::size_t SIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// The compiler sees the same type as LPOLESTR, but by COM convention a BSTR has a length prefix
// and its own allocation functions, so the two are not interchangeable.
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef short VARIANT_BOOL;
typedef double DATE;
typedef unsigned short VARTYPE;
typedef LONG HRESULT;
typedef LONG SCODE;
typedef DWORD LCID;
typedef WORD LANGID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// All bits set, so VARIANT_TRUE (-1) does not equal TRUE (1); convert between the two kinds of
// boolean instead of assigning.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
// Counts the terminator, which leaves 259 units for the path itself.
#define MAX_PATH 260

// ---- handles ---------------------------------------------------------------------------------
typedef void* HANDLE;
// A struct of its own for each handle kind makes the compiler reject an HWND where an HINSTANCE is
// expected; plain HANDLE, a void pointer, gives no such check.
struct HINSTANCE__ { int unused; };
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HWND__ { int unused; };
typedef HWND__* HWND;
// Not null, so a null test does not detect it. The cast through LONG_PTR widens -1 to pointer
// size.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// ---- 64-bit values and times ------------------------------------------------------------------
typedef union _LARGE_INTEGER {
  // The low half comes first, which lines up with QuadPart on a little-endian machine: QuadPart
  // 0x100000002 reads as LowPart 2 and HighPart 1. The halves are reached through the member u.
  struct { DWORD LowPart; LONG HighPart; } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct { DWORD LowPart; DWORD HighPart; } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Two 32-bit halves need only 4-byte alignment, so build the 64-bit value by shifting the high
// half and adding the low one, not by casting the pointer.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // The weekday stands between month and day, so a positional initialiser must supply it before
  // the day.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// A fixed-point amount scaled by 10,000: 1.5 is held as int64 15000.
typedef union tagCY {
  struct { ULONG Lo; LONG Hi; } s;
  LONGLONG int64;
} CY, CURRENCY;

// ---- results ---------------------------------------------------------------------------------
#define _HRESULT_TYPEDEF_(x) ((HRESULT)(x))
// Success covers every non-negative code, S_FALSE (1) included, so SUCCEEDED is not the same test
// as comparing with S_OK.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask also removes the severity bit and the sign bits the shift brings in: 0x80070005 gives
// facility 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define SCODE_CODE(sc) ((sc) & 0xFFFF)
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
#define FACILITY_STORAGE 3
#define FACILITY_DISPATCH 2
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
// The shifts are done unsigned because moving 1 into bit 31 does not fit a signed int.
// MAKE_HRESULT(1, FACILITY_ITF, 0x20B) gives 0x8004020B.
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) | ((unsigned long)(code))))
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)
inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
  // Zero stays S_OK and a value that is already a failing HRESULT passes through unchanged. Other
  // codes keep their low 16 bits under facility 7: 32 becomes 0x80070020.
  return (HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((x) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

#define S_OK _HRESULT_TYPEDEF_(0x00000000L)
#define S_FALSE _HRESULT_TYPEDEF_(0x00000001L)
#define NOERROR 0
// The cast matters where long has 64 bits: the bare literal 0x8000FFFFL is positive there and
// would not equal an HRESULT holding the same 32 bits.
#define E_UNEXPECTED _HRESULT_TYPEDEF_(0x8000FFFFL)
#define E_NOTIMPL _HRESULT_TYPEDEF_(0x80004001L)
#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004002L)
#define E_POINTER _HRESULT_TYPEDEF_(0x80004003L)
#define E_HANDLE _HRESULT_TYPEDEF_(0x80070006L)
#define E_ABORT _HRESULT_TYPEDEF_(0x80004004L)
#define E_FAIL _HRESULT_TYPEDEF_(0x80004005L)
#define E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80070005L)
// Equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), code 14; ERROR_NOT_ENOUGH_MEMORY, code 8, converts
// to the different value 0x80070008.
#define E_OUTOFMEMORY _HRESULT_TYPEDEF_(0x8007000EL)
#define E_INVALIDARG _HRESULT_TYPEDEF_(0x80070057L)
#define CLASS_E_NOAGGREGATION _HRESULT_TYPEDEF_(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE _HRESULT_TYPEDEF_(0x80040111L)
#define REGDB_E_CLASSNOTREG _HRESULT_TYPEDEF_(0x80040154L)
#define REGDB_E_READREGDB _HRESULT_TYPEDEF_(0x80040150L)
#define CO_E_NOTINITIALIZED _HRESULT_TYPEDEF_(0x800401F0L)
#define CO_E_DLLNOTFOUND _HRESULT_TYPEDEF_(0x800401F8L)
#define CO_E_ERRORINDLL _HRESULT_TYPEDEF_(0x800401F9L)
#define TYPE_E_CANTLOADLIBRARY _HRESULT_TYPEDEF_(0x80029C4AL)
#define TYPE_E_REGISTRYACCESS _HRESULT_TYPEDEF_(0x8002801CL)
#define TYPE_E_LIBNOTREGISTERED _HRESULT_TYPEDEF_(0x8002801DL)
#define DISP_E_BADVARTYPE _HRESULT_TYPEDEF_(0x80020008L)
#define DISP_E_TYPEMISMATCH _HRESULT_TYPEDEF_(0x80020005L)
#define DISP_E_OVERFLOW _HRESULT_TYPEDEF_(0x8002000AL)

// Win32 error codes (GetLastError, registry results).
#define ERROR_SUCCESS 0L
// These codes are non-negative, so SUCCEEDED accepts each of them as they stand; pass them through
// HRESULT_FROM_WIN32 before returning them as an HRESULT.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_INVALID_FLAGS 1004L

// ---- calling convention and interface declaration macros ---------------------------------------
#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define CALLBACK
// As a macro it replaces the word everywhere after this header, so `interface` cannot serve as an
// identifier. Being struct, it makes members and bases public by default.
#define interface struct
#define PURE = 0
#define THIS_
#define THIS void
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
// For definitions: unlike STDMETHOD it adds no `virtual`, which is not allowed on a member defined
// outside its class.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define WINOLEAPI STDAPI
#define WINOLEAPI_(type) STDAPI_(type)
#define WINBASEAPI
// Expands to nothing, so an interface type carries no identifier of its own; code names the IID_
// constant instead.
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOVTABLE
#define UNREFERENCED_PARAMETER(p) (void)(p)

// ---- GUIDs ---------------------------------------------------------------------------------------
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID;
// Aliases, not new types: the compiler does not notice a CLSID passed where an IID belongs.
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Comparing bytes is valid because the fields, 4 + 2 + 2 + 8 = 16 bytes, leave no padding.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Only declared here; the program must link exactly one definition. IID_NULL and CLSID_NULL name
// this same object.
extern "C" const GUID GUID_NULL;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---- COM core interfaces -------------------------------------------------------------------------
extern "C" const IID IID_IUnknown;
extern "C" const IID IID_IClassFactory;
extern "C" const IID IID_IMalloc;
extern "C" const IID IID_IMarshal;

// The order of the methods fixes their virtual table slots, and derived interfaces add theirs
// after these three. There is no virtual destructor: an object is given up through Release, not
// deleted through an interface pointer.
interface IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

// A non-null pUnkOuter asks for aggregation; a class that does not support it answers
// CLASS_E_NOAGGREGATION.
interface IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

// A block goes back to the allocator it came from. Alloc and Realloc report failure by a null
// pointer, since they return no HRESULT.
interface IMalloc : public IUnknown {
  virtual void* STDMETHODCALLTYPE Alloc(SIZE_T cb) = 0;
  virtual void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) = 0;
  virtual void STDMETHODCALLTYPE Free(void* pv) = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetSize(void* pv) = 0;
  virtual int STDMETHODCALLTYPE DidAlloc(void* pv) = 0;
  virtual void STDMETHODCALLTYPE HeapMinimize() = 0;
};
typedef IMalloc* LPMALLOC;

// Memory contexts of CoGetMalloc.
#define MEMCTX_TASK 1

// The task allocator: CoGetMalloc(MEMCTX_TASK) gives a process-wide IMalloc over the C heap;
// CoTaskMemAlloc/Realloc/Free use the same heap.
STDAPI CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc);
STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
STDAPI_(void) CoTaskMemFree(LPVOID pv);
namespace tv::com {
// The process-wide task allocator itself, whatever the test switchboard makes CoGetMalloc answer:
// the one IMalloc of the platform, also handed out by MAPIGetDefaultMalloc.
IMalloc* TaskAllocator();
}  // namespace tv::com
// The result is a character count, not a status, and 0 means the buffer was too small. The braced
// text takes 38 units, so cchMax must be at least 39 with the terminator.
STDAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// Each successful call, S_FALSE included, is balanced by one CoUninitialize on the same thread.
STDAPI CoInitialize(LPVOID pvReserved);
STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
STDAPI_(void) CoUninitialize();
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0

// Wide-character helpers used across the platform layer.
namespace tv {
inline std::size_t wlen(const WCHAR* s) { return TerminatedUnits(s); }
}  // namespace tv

// ---- interlocked operations (full barriers, as on Windows) ----------------------------------------
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so when several threads drop references just one of them sees the count
// reach 0.
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into `comparand`; on a match that already
  // equals the old value, so both cases return the old value. With *p = 5, comparand 4 leaves 5
  // and returns 5. The `false` asks for the strong form: a spurious failure would return
  // `comparand` and look like success.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Returns the value before the addition, unlike InterlockedIncrement: adding 3 to 5 returns 5 and
// leaves 8.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
