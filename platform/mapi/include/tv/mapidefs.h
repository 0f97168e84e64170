// Messaging (MAPI) base definitions for POSIX: property tags and types, property values and
// the well-known property tags the product uses. Same names and layouts as the Windows
// headers (mapidefs.h, mapitags.h, mapicode.h). The interfaces and functions of the messaging
// layer are in tv/mapi.h.
#pragma once
#include "tv/base.h"

// ---- property types ------------------------------------------------------------------------------
#define PT_UNSPECIFIED ((ULONG)0x0000)
#define PT_NULL ((ULONG)0x0001)
#define PT_I2 ((ULONG)0x0002)
// An alias expands to the same number as the name it stands for, so a switch over types can have a
// case for PT_SHORT or PT_I2 but not both; the compiler rejects the duplicate.
#define PT_SHORT PT_I2
#define PT_LONG ((ULONG)0x0003)
#define PT_I4 PT_LONG
#define PT_R4 ((ULONG)0x0004)
#define PT_FLOAT PT_R4
#define PT_DOUBLE ((ULONG)0x0005)
#define PT_R8 PT_DOUBLE
#define PT_CURRENCY ((ULONG)0x0006)
#define PT_APPTIME ((ULONG)0x0007)
#define PT_ERROR ((ULONG)0x000A)
#define PT_BOOLEAN ((ULONG)0x000B)
#define PT_OBJECT ((ULONG)0x000D)
#define PT_I8 ((ULONG)0x0014)
#define PT_LONGLONG PT_I8
#define PT_STRING8 ((ULONG)0x001E)
#define PT_UNICODE ((ULONG)0x001F)
#define PT_SYSTIME ((ULONG)0x0040)
#define PT_CLSID ((ULONG)0x0048)
#define PT_BINARY ((ULONG)0x0102)
// Bit 12 marks a type as multi-valued and leaves the element type in the other bits: PT_MV_LONG is
// 0x1000 | 0x0003 = 0x1003, and clearing the flag gives PT_LONG back.
#define MV_FLAG 0x1000
#define PT_MV_I2 (MV_FLAG | PT_I2)
#define PT_MV_LONG (MV_FLAG | PT_LONG)
#define PT_MV_R4 (MV_FLAG | PT_R4)
#define PT_MV_DOUBLE (MV_FLAG | PT_DOUBLE)
#define PT_MV_CURRENCY (MV_FLAG | PT_CURRENCY)
#define PT_MV_APPTIME (MV_FLAG | PT_APPTIME)
#define PT_MV_SYSTIME (MV_FLAG | PT_SYSTIME)
#define PT_MV_STRING8 (MV_FLAG | PT_STRING8)
#define PT_MV_BINARY (MV_FLAG | PT_BINARY)
#define PT_MV_UNICODE (MV_FLAG | PT_UNICODE)
#define PT_MV_CLSID (MV_FLAG | PT_CLSID)
#define PT_MV_I8 (MV_FLAG | PT_I8)
// Fixed to the 8-bit type, whatever the build's character setting. Tags below without a suffix
// that use it therefore mean 8-bit text; code that wants UTF-16 must ask for the _W tag.
#define PT_TSTRING PT_STRING8

// A tag packs two halves into 32 bits: the type in the low 16 and the property id in the high 16.
// Comparing whole tags also compares types, so a lookup by property has to compare PROP_ID.
#define PROP_TYPE_MASK ((ULONG)0x0000FFFF)
#define PROP_TYPE(ulPropTag) (((ULONG)(ulPropTag)) & PROP_TYPE_MASK)
#define PROP_ID(ulPropTag) (((ULONG)(ulPropTag)) >> 16)
// PROP_TAG(PT_UNICODE, 0x0037) gives 0x0037001F. The type comes first in the argument list though
// it lands in the low half, and it is not masked, so it must fit in 16 bits or it would alter the
// id.
#define PROP_TAG(ulPropType, ulPropID) ((((ULONG)(ulPropID)) << 16) | ((ULONG)(ulPropType)))
// Keeps the id and replaces the type: 0x0037001E with PT_UNICODE becomes 0x0037001F. The old type
// is masked off first, since ORing onto it would mix the bits of both types.
#define CHANGE_PROP_TYPE(ulPropTag, ulPropType) \
  (((ULONG)0xFFFF0000 & (ulPropTag)) | (ulPropType))
#define PROP_ID_NULL 0
#define PROP_ID_INVALID 0xFFFF
// Id 0 with type PT_NULL, which makes the whole tag 0x00000001 rather than zero.
#define PR_NULL PROP_TAG(PT_NULL, PROP_ID_NULL)

// ---- property values --------------------------------------------------------------------------
typedef struct _SBinary { ULONG cb; LPBYTE lpb; } SBinary, *LPSBinary;
// In these array structs cValues counts elements, not bytes, whereas SBinary.cb counts bytes. They
// are plain pointer and count pairs with no destructor, so copying one shares the elements and
// whoever allocated them must see to their release.
typedef struct _SShortArray { ULONG cValues; short* lpi; } SShortArray;
typedef struct _SLongArray { ULONG cValues; LONG* lpl; } SLongArray;
typedef struct _SRealArray { ULONG cValues; float* lpflt; } SRealArray;
typedef struct _SDoubleArray { ULONG cValues; double* lpdbl; } SDoubleArray;
typedef struct _SCurrencyArray { ULONG cValues; CURRENCY* lpcur; } SCurrencyArray;
// Same layout as SDoubleArray; the type in the property tag is what tells application times from
// ordinary doubles.
typedef struct _SAppTimeArray { ULONG cValues; double* lpat; } SAppTimeArray;
typedef struct _SDateTimeArray { ULONG cValues; FILETIME* lpft; } SDateTimeArray;
typedef struct _SBinaryArray { ULONG cValues; SBinary* lpbin; } SBinaryArray;
// Two levels of pointers: lppszA leads to cValues pointers, each leading to a text of its own.
// Copying the pointer array does not copy the texts.
typedef struct _SLPSTRArray { ULONG cValues; LPSTR* lppszA; } SLPSTRArray;
typedef struct _SWStringArray { ULONG cValues; LPWSTR* lppszW; } SWStringArray;
typedef struct _SGuidArray { ULONG cValues; GUID* lpguid; } SGuidArray;
typedef struct _SLargeIntegerArray { ULONG cValues; LARGE_INTEGER* lpli; } SLargeIntegerArray;

// The members share storage and nothing in the union records which one is set. The type half of
// the accompanying ulPropTag decides: PT_LONG goes with l, PT_UNICODE with lpszW, PT_MV_BINARY
// with MVbin. Reading another member reinterprets the bytes, possibly as a pointer.
union _PV {
  short int i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  // Booleans are 16 bits wide here. Storing b leaves the union's remaining bytes as they were, so
  // a boolean must be read back through b and not through l or ul.
  unsigned short int b;
  CURRENCY cur;
  double at;
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LPWSTR lpszW;
  LPGUID lpguid;
  LARGE_INTEGER li;
  SShortArray MVi;
  SLongArray MVl;
  SRealArray MVflt;
  SDoubleArray MVdbl;
  SCurrencyArray MVcur;
  SAppTimeArray MVat;
  SDateTimeArray MVft;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SGuidArray MVguid;
  SLargeIntegerArray MVli;
  // Used with PT_ERROR: the tag keeps the property's id, and this code says why there is no value.
  SCODE err;
  LONG x;
};

typedef struct _SPropValue {
  ULONG ulPropTag;
  // Carries no data. With a 4-byte ULONG it puts Value at offset 8, which suits the union's 8-byte
  // members and keeps the layout the same for each element of an array.
  ULONG dwAlignPad;
  union _PV Value;
} SPropValue, *LPSPropValue;

// The one-element array stands for cValues tags that follow in the same block, so sizeof and plain
// assignment cover a single tag. Allocate with CbNewSPropTagArray and copy by count.
typedef struct _SPropTagArray { ULONG cValues; ULONG aulPropTag[1]; } SPropTagArray, *LPSPropTagArray;
// Counts from the offset of the array, not from sizeof, which already includes one tag. With a
// 4-byte ULONG, three tags take 4 + 3 * 4 = 16 bytes, and zero tags leave just the count.
#define CbNewSPropTagArray(_ctag) (offsetof(SPropTagArray, aulPropTag) + (_ctag) * sizeof(ULONG))
// Declares a variable with room for a constant number of tags, without an allocation. Its struct
// type is distinct from SPropTagArray though laid out alike, so passing it as LPSPropTagArray
// takes a cast, and cValues still has to be set.
#define SizedSPropTagArray(_ctag, _name) struct _SPropTagArray_##_name { ULONG cValues; ULONG aulPropTag[_ctag]; } _name

typedef struct _SPropProblem { ULONG ulIndex; ULONG ulPropTag; SCODE scode; } SPropProblem;
typedef struct _SPropProblemArray { ULONG cProblem; SPropProblem aProblem[1]; } SPropProblemArray, *LPSPropProblemArray;

// The leading pad and cValues together fill 8 bytes when ULONG has 4, so lpProps is aligned for a
// 64-bit pointer. The values are held by pointer, in memory apart from the row.
typedef struct _SRow { ULONG ulAdrEntryPad; ULONG cValues; LPSPropValue lpProps; } SRow, *LPSRow;
typedef struct _SRowSet { ULONG cRows; SRow aRow[1]; } SRowSet, *LPSRowSet;
// Covers the row headers alone; the property values that each lpProps points to are allocated
// separately.
#define CbNewSRowSet(_crow) (offsetof(SRowSet, aRow) + (_crow) * sizeof(SRow))

// ---- result codes ----------------------------------------------------------------------------------
#define MAPI_E_CALL_FAILED E_FAIL
// These first codes are other names for the general COM results, so a test against either name
// matches.
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_INTERFACE_NOT_SUPPORTED E_NOINTERFACE
#define MAPI_E_NO_ACCESS E_ACCESSDENIED
// MAKE_SCODE joins severity, facility and code: here the failure bit, FACILITY_ITF (4) and 0x102
// give 0x80040102.
#define MAPI_E_NO_SUPPORT MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x102)
#define MAPI_E_BAD_CHARWIDTH MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x103)
#define MAPI_E_STRING_TOO_LONG MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x105)
#define MAPI_E_UNKNOWN_FLAGS MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x106)
#define MAPI_E_INVALID_ENTRYID MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x107)
#define MAPI_E_INVALID_OBJECT MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x108)
#define MAPI_E_OBJECT_CHANGED MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x109)
#define MAPI_E_OBJECT_DELETED MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x10A)
#define MAPI_E_BUSY MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x10B)
#define MAPI_E_NOT_ENOUGH_DISK MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x10D)
#define MAPI_E_NOT_ENOUGH_RESOURCES MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x10E)
#define MAPI_E_NOT_FOUND MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x10F)
#define MAPI_E_VERSION MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x110)
#define MAPI_E_NOT_INITIALIZED MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x605)
#define MAPI_E_CORRUPT_DATA MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x11B)
#define MAPI_E_INVALID_TYPE MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x4C0)
#define MAPI_E_TYPE_NO_SUPPORT MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x4C1)
#define MAPI_E_UNEXPECTED_TYPE MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x4C2)
#define MAPI_E_TOO_BIG MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x4C3)
#define MAPI_E_COMPUTED MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x41A)
// Built with success severity, so FAILED() is false for it. A caller that needs to know whether
// some items were not resolved must compare with this code explicitly.
#define MAPI_W_ERRORS_RETURNED MAKE_SCODE(SEVERITY_SUCCESS, FACILITY_ITF, 0x380)

// ---- flags -----------------------------------------------------------------------------------------
#define MAPI_UNICODE ((ULONG)0x80000000)
#define MAPI_MODIFY ((ULONG)0x00000001)
#define MAPI_CREATE ((ULONG)0x00000002)
#define MAPI_DEFERRED_ERRORS ((ULONG)0x00000008)
#define MAPI_BEST_ACCESS ((ULONG)0x00000010)
// Flag values are reused between calls: this bit is also MAPI_MODIFY and
// MAPI_MULTITHREAD_NOTIFICATIONS, and 0x00000002 is MAPI_CREATE, KEEP_OPEN_READWRITE and
// TBL_BATCH. A flag has meaning only with the call it belongs to.
#define KEEP_OPEN_READONLY ((ULONG)0x00000001)
#define KEEP_OPEN_READWRITE ((ULONG)0x00000002)
#define FORCE_SAVE ((ULONG)0x00000004)
#define MAPI_MULTITHREAD_NOTIFICATIONS ((ULONG)0x00000001)
#define MAPI_NO_COINIT ((ULONG)0x00000008)
#define MAPI_INIT_VERSION 0
#define TBL_BATCH ((ULONG)0x00000002)
#define STGM_READ_PROP 0

// ---- property tags the product and the messaging layer use -------------------------------------
#define PR_MESSAGE_CLASS PROP_TAG(PT_TSTRING, 0x001A)
#define PR_MESSAGE_CLASS_W PROP_TAG(PT_UNICODE, 0x001A)
#define PR_SUBJECT PROP_TAG(PT_TSTRING, 0x0037)
#define PR_SUBJECT_W PROP_TAG(PT_UNICODE, 0x0037)
// Equal to PR_SUBJECT, as PT_TSTRING is PT_STRING8; the explicit suffix shows that 8-bit text is
// meant.
#define PR_SUBJECT_A PROP_TAG(PT_STRING8, 0x0037)
#define PR_CLIENT_SUBMIT_TIME PROP_TAG(PT_SYSTIME, 0x0039)
#define PR_SENT_REPRESENTING_NAME PROP_TAG(PT_TSTRING, 0x0042)
#define PR_SENT_REPRESENTING_NAME_W PROP_TAG(PT_UNICODE, 0x0042)
#define PR_SENDER_NAME PROP_TAG(PT_TSTRING, 0x0C1A)
#define PR_SENDER_NAME_W PROP_TAG(PT_UNICODE, 0x0C1A)
#define PR_DISPLAY_CC PROP_TAG(PT_TSTRING, 0x0E03)
#define PR_DISPLAY_CC_W PROP_TAG(PT_UNICODE, 0x0E03)
#define PR_DISPLAY_TO PROP_TAG(PT_TSTRING, 0x0E04)
#define PR_DISPLAY_TO_W PROP_TAG(PT_UNICODE, 0x0E04)
#define PR_MESSAGE_DELIVERY_TIME PROP_TAG(PT_SYSTIME, 0x0E06)
#define PR_MESSAGE_FLAGS PROP_TAG(PT_LONG, 0x0E07)
#define PR_MESSAGE_SIZE PROP_TAG(PT_LONG, 0x0E08)
#define PR_ATTACH_NUM PROP_TAG(PT_LONG, 0x0E21)
#define PR_BODY PROP_TAG(PT_TSTRING, 0x1000)
#define PR_BODY_W PROP_TAG(PT_UNICODE, 0x1000)
#define PR_BODY_A PROP_TAG(PT_STRING8, 0x1000)
#define PR_RTF_COMPRESSED PROP_TAG(PT_BINARY, 0x1009)
#define PR_BODY_HTML PROP_TAG(PT_TSTRING, 0x1013)
// Shares id 0x1013 with PR_BODY_HTML and differs in type: binary bytes here, 8-bit text there. A
// search by id alone cannot tell the two apart.
#define PR_HTML PROP_TAG(PT_BINARY, 0x1013)
#define PR_DISPLAY_NAME PROP_TAG(PT_TSTRING, 0x3001)
#define PR_DISPLAY_NAME_W PROP_TAG(PT_UNICODE, 0x3001)
#define PR_CREATION_TIME PROP_TAG(PT_SYSTIME, 0x3007)
#define PR_LAST_MODIFICATION_TIME PROP_TAG(PT_SYSTIME, 0x3008)
#define PR_ATTACH_DATA_BIN PROP_TAG(PT_BINARY, 0x3701)
// Same id as PR_ATTACH_DATA_BIN with an object type. The resulting tag, 0x3701000D, is the one in
// the name of the storage that holds an embedded message.
#define PR_ATTACH_DATA_OBJ PROP_TAG(PT_OBJECT, 0x3701)
#define PR_ATTACH_FILENAME PROP_TAG(PT_TSTRING, 0x3704)
#define PR_ATTACH_FILENAME_W PROP_TAG(PT_UNICODE, 0x3704)
#define PR_ATTACH_METHOD PROP_TAG(PT_LONG, 0x3705)
#define PR_ATTACH_LONG_FILENAME PROP_TAG(PT_TSTRING, 0x3707)
#define PR_ATTACH_LONG_FILENAME_W PROP_TAG(PT_UNICODE, 0x3707)
#define PR_RENDERING_POSITION PROP_TAG(PT_LONG, 0x370B)
#define PR_INTERNET_CPID PROP_TAG(PT_LONG, 0x3FDE)
#define PR_MESSAGE_LOCALE_ID PROP_TAG(PT_LONG, 0x3FF1)
#define PR_MESSAGE_CODEPAGE PROP_TAG(PT_LONG, 0x3FFD)
#define PR_STORE_SUPPORT_MASK PROP_TAG(PT_LONG, 0x340D)
#define PR_ROWID PROP_TAG(PT_LONG, 0x3000)
#define PR_INSTANCE_KEY PROP_TAG(PT_BINARY, 0x0FF6)
#define PR_RECIPIENT_TYPE PROP_TAG(PT_LONG, 0x0C15)
#define PR_EMAIL_ADDRESS PROP_TAG(PT_TSTRING, 0x3003)
#define PR_ADDRTYPE PROP_TAG(PT_TSTRING, 0x3002)
