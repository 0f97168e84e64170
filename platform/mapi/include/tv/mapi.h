// The messaging interface (MAPI) for POSIX: allocators, initialisation, the property, message,
// attachment and table interfaces, and the message-on-storage facility (OpenIMsgOnIStg) that lays
// a message object over any IStorage holding a .msg compound file.
//
// Names, method order and argument lists follow the Windows declarations (mapix.h, mapidefs.h,
// mapiutil.h, imessage.h), so code written against these builds unchanged on Windows. The base
// types (SPropValue, property types and tags, MAPI_E_* codes) are in tv/mapidefs.h.
//
// Behaviour of this implementation that callers may rely on:
//  * GetProps with no tag list delivers every property of the object in the order of its property
//    stream. Without MAPI_UNICODE texts come as PT_STRING8 in the process ANSI code page, with it
//    as PT_UNICODE. Stored 8-bit texts are decoded with the message's own code page
//    (tv::mapi::MessageCodePage).
//  * A variable-length value of more than tv::mapi::kSingleFetchLimit stored bytes is too large for
//    GetProps: it comes as PT_ERROR with MAPI_E_NOT_ENOUGH_MEMORY, HrGetOneProp answers
//    MAPI_E_NOT_ENOUGH_MEMORY, and OpenProperty(IID_IStream) reads it whatever its size.
//  * A tag list is honoured: PT_UNSPECIFIED gives the stored type (texts as the flags say), a text
//    is converted to the 8-bit or Unicode form asked for, an absent property or another type
//    comes as PT_ERROR with MAPI_E_NOT_FOUND. Any PT_ERROR value makes the result
//    MAPI_W_ERRORS_RETURNED.
//  * SetProps keeps values in memory; SaveChanges writes them and commits the storage. Every
//    stream the save does not need to change is left as it was, and so are the property
//    stream's header and its other entries. A value for an existing property id replaces it
//    whatever its type (the old type's streams go at the save). A PT_STRING8 value is stored in
//    the message's code page, or as PT_UNICODE when that code page cannot hold every character.
//  * Attachment and recipient tables list the numbered sub-storages in number order; their first
//    column is PR_ATTACH_NUM (PR_ROWID for recipients). OpenAttach gives an IAttach whose
//    OpenProperty(PR_ATTACH_DATA_OBJ, IID_IMessage) opens an embedded message.
//  * OpenProperty(IID_IStream) is read-only. GetNamesFromIDs and GetIDsFromNames read the
//    message's named-property map (no new names are added).
//  * Not offered (MAPI_E_NO_SUPPORT): CreateAttach, DeleteAttach, ModifyRecipients,
//    SubmitMessage, CopyTo, CopyProps, table restrictions, sorting, notifications.
//
// On Windows the system headers (through win32.h) declare the interfaces, types and functions;
// this layer is compiled into the module there and defines the functions itself, so nothing is
// taken from the system's messaging DLL. What follows the declarations (tags and flags the
// Windows headers may lack, the facts of this implementation) is shared by both.
#pragma once
#include <cstddef>

#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#include "tv/mapidefs.h"
#include "tv/storage.h"

// ---- types the interfaces refer to -----------------------------------------------------------------
interface IStorage;
interface IStream;
typedef IStorage* LPSTORAGE;
typedef IStream* LPSTREAM;

typedef const IID* LPCIID;
typedef ULONG_PTR BOOKMARK;
#define BOOKMARK_BEGINNING ((BOOKMARK)0)
#define BOOKMARK_CURRENT ((BOOKMARK)1)
#define BOOKMARK_END ((BOOKMARK)2)

typedef struct _MAPIERROR {
  ULONG ulVersion;
  LPSTR lpszError;
  LPSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
} MAPIERROR, *LPMAPIERROR;

#define MNID_ID 0
#define MNID_STRING 1
typedef struct _MAPINAMEID {
  LPGUID lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
} MAPINAMEID, *LPMAPINAMEID;

typedef struct _ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
} ADRENTRY, *LPADRENTRY;
typedef struct _ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
} ADRLIST, *LPADRLIST;

typedef struct _SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
} SSortOrder, *LPSSortOrder;
typedef struct _SSortOrderSet {
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[1];
} SSortOrderSet, *LPSSortOrderSet;

// Restrictions are accepted only as null by this implementation; the type stays opaque.
struct _SRestriction;
typedef struct _SRestriction SRestriction;
typedef SRestriction* LPSRestriction;

struct _NOTIFICATION;
typedef struct _NOTIFICATION NOTIFICATION;
typedef NOTIFICATION* LPNOTIFICATION;

// ---- memory functions --------------------------------------------------------------------------------
typedef SCODE(STDMETHODCALLTYPE ALLOCATEBUFFER)(ULONG cbSize, LPVOID* lppBuffer);
typedef SCODE(STDMETHODCALLTYPE ALLOCATEMORE)(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
typedef ULONG(STDAPICALLTYPE FREEBUFFER)(LPVOID lpBuffer);
typedef ALLOCATEBUFFER* LPALLOCATEBUFFER;
typedef ALLOCATEMORE* LPALLOCATEMORE;
typedef FREEBUFFER* LPFREEBUFFER;

// ---- interface identifiers -------------------------------------------------------------------------
extern "C" const IID IID_IMAPITable;
extern "C" const IID IID_IMAPIAdviseSink;
extern "C" const IID IID_IMAPIProp;
extern "C" const IID IID_IMessage;
extern "C" const IID IID_IAttachment;
extern "C" const IID IID_IMAPIProgress;

// ---- interfaces ----------------------------------------------------------------------------------------
interface IMAPIAdviseSink : public IUnknown {
  virtual ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};
typedef IMAPIAdviseSink* LPMAPIADVISESINK;

interface IMAPIProgress : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Progress(ULONG ulValue, ULONG ulCount, ULONG ulTotal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFlags(ULONG* lpulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMax(ULONG* lpulMax) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMin(ULONG* lpulMin) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLimits(ULONG* lpulMin, ULONG* lpulMax, ULONG* lpulFlags) = 0;
};
typedef IMAPIProgress* LPMAPIPROGRESS;

interface IMAPIProp : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                             LPSPropValue* lppPropArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                                 ULONG ulFlags, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                             LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                           ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                           LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                              LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                              ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                                    ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                                    LPSPropTagArray* lppPropTags) = 0;
};
typedef IMAPIProp* LPMAPIPROP;

interface IMAPITable : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
  virtual HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* lpbkPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK bkPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* lppSortCriteria) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
  virtual HRESULT STDMETHODCALLTYPE Abort() = 0;
  virtual HRESULT STDMETHODCALLTYPE ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                              ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) = 0;
  virtual HRESULT STDMETHODCALLTYPE CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                                ULONG* lpulRowCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                                     ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                                     BOOKMARK* lpbkLocation) = 0;
};
typedef IMAPITable* LPMAPITABLE;

// Table status and types (GetStatus).
#define TBLSTAT_COMPLETE ((ULONG)0)
#define TBLTYPE_SNAPSHOT ((ULONG)0)
#define TBLTYPE_DYNAMIC ((ULONG)2)

interface IAttach : public IMAPIProp {};
typedef IAttach* LPATTACH;

interface IMessage : public IMAPIProp {
  virtual HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags,
                                               LPATTACH* lppAttach) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                                 LPATTACH* lppAttach) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam,
                                                 LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
  virtual HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG ulFlags) = 0;
};
typedef IMessage* LPMESSAGE;

// ---- initialisation --------------------------------------------------------------------------------------
typedef struct {
  ULONG ulVersion;
  ULONG ulFlags;
} MAPIINIT_0, *LPMAPIINIT_0;
typedef MAPIINIT_0 MAPIINIT;
typedef MAPIINIT* LPMAPIINIT;

// ---- message-on-storage --------------------------------------------------------------------------------
typedef struct _MSGSESS* LPMSGSESS;
typedef void(STDAPICALLTYPE MSGCALLRELEASE)(ULONG ulCallerData, LPMESSAGE lpMessage);

extern "C" {
// Process-wide initialisation count. MAPIInitialize accepts null or a MAPIINIT_0 of version 0
// (any other version: MAPI_E_VERSION; unknown flags: MAPI_E_UNKNOWN_FLAGS).
HRESULT STDAPICALLTYPE MAPIInitialize(LPVOID lpMapiInit);
void STDAPICALLTYPE MAPIUninitialize(void);

// Buffers: MAPIAllocateMore links a block to its parent's buffer; MAPIFreeBuffer frees a buffer
// together with every block linked to it, and accepts null.
SCODE STDMETHODCALLTYPE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
SCODE STDMETHODCALLTYPE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG STDAPICALLTYPE MAPIFreeBuffer(LPVOID lpBuffer);
LPMALLOC STDAPICALLTYPE MAPIGetDefaultMalloc(void);

SCODE STDAPICALLTYPE OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
void STDAPICALLTYPE CloseIMsgSession(LPMSGSESS lpMsgSess);
// Lays a message over lpStg. The message takes its own references to lpStg and lpMalloc and
// releases them when its last reference goes; lpfMsgCallRelease (if any) is called then with
// ulCallerData. lpMsgSess and lpMapiSup may be null; ulFlags may be 0 or IMSG_NO_ISTG_COMMIT.
SCODE STDAPICALLTYPE OpenIMsgOnIStg(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer,
                                    LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc,
                                    LPVOID lpMapiSup, LPSTORAGE lpStg, MSGCALLRELEASE* lpfMsgCallRelease,
                                    ULONG ulCallerData, ULONG ulFlags, LPMESSAGE* lppMsg);

// ---- utility functions (mapiutil.h) ---------------------------------------------------------------------
HRESULT STDAPICALLTYPE HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT STDAPICALLTYPE HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
HRESULT STDAPICALLTYPE HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                                      LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
void STDAPICALLTYPE FreeProws(LPSRowSet lpRows);
void STDAPICALLTYPE FreePadrlist(LPADRLIST lpAdrlist);
LPSPropValue STDAPICALLTYPE PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);
}

#define IMSG_NO_ISTG_COMMIT ((ULONG)0x00000001)
#endif  // !_WIN32

namespace tv::mapi {
// The window argument (ulUIParam) of CopyTo, CopyProps and DeleteAttach, as the interface
// declarations in force give it: pointer-sized here, a ULONG in mingw-w64's mapidefs.h. The
// 64-bit calling convention passes either in one 8-byte slot, so a caller that passes a
// pointer-sized value reaches these methods unchanged on both.
#ifdef _WIN32
using UiParam = ULONG;
#else
using UiParam = ULONG_PTR;
#endif
}  // namespace tv::mapi

// A property value as the interfaces pass it: the tag, a 32-bit pad, then the value union, whose
// widest members are the 8-byte numbers on the 32-bit target and a count followed by a pointer
// (SBinary, the multi-valued arrays) on 64-bit ones. Arrays of them are laid out by the caller.
static_assert(offsetof(SPropValue, ulPropTag) == 0 && offsetof(SPropValue, Value) == 8, "tag, pad, value");
static_assert(sizeof(SBinary) == 2 * sizeof(void*) && offsetof(SBinary, lpb) == sizeof(void*), "count, then pointer");
#if defined(_WIN64)
static_assert(sizeof(SPropValue) == 24 && alignof(SPropValue) == 8, "24-byte values on 64-bit Windows");
#elif defined(_WIN32)
static_assert(sizeof(SPropValue) == 16 && alignof(SPropValue) == 8, "16-byte values on 32-bit Windows");
#else
static_assert(sizeof(SPropValue) == 8 + sizeof(SBinary), "values as wide as a count and a pointer");
#endif
static_assert(offsetof(SPropTagArray, aulPropTag) == 4 && sizeof(SPropTagArray::aulPropTag[0]) == 4, "tag arrays");

// Flags of MAPIInitialize that the Windows headers may lack.
#ifndef MAPI_NO_COINIT
#define MAPI_NO_COINIT ((ULONG)0x00000008)
#endif

// Result codes of tables (not in tv/mapidefs.h).
#ifndef MAPI_E_TABLE_TOO_BIG
#define MAPI_E_TABLE_TOO_BIG MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x403)
#endif
#ifndef MAPI_E_INVALID_BOOKMARK
#define MAPI_E_INVALID_BOOKMARK MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x405)
#endif

// Property tags of this layer that the Windows headers lack.
#ifndef PR_INTERNET_CPID
#define PR_INTERNET_CPID PROP_TAG(PT_LONG, 0x3FDE)
#endif
#ifndef PR_MESSAGE_LOCALE_ID
#define PR_MESSAGE_LOCALE_ID PROP_TAG(PT_LONG, 0x3FF1)
#endif
#ifndef PR_MESSAGE_CODEPAGE
#define PR_MESSAGE_CODEPAGE PROP_TAG(PT_LONG, 0x3FFD)
#endif

// Property tags of this layer not in tv/mapidefs.h.
#ifndef PR_MESSAGE_RECIPIENTS
#define PR_MESSAGE_RECIPIENTS PROP_TAG(PT_OBJECT, 0x0E12)
#endif
#ifndef PR_MESSAGE_ATTACHMENTS
#define PR_MESSAGE_ATTACHMENTS PROP_TAG(PT_OBJECT, 0x0E13)
#endif
#ifndef PR_RECORD_KEY
#define PR_RECORD_KEY PROP_TAG(PT_BINARY, 0x0FF9)
#endif
#ifndef PR_ENTRYID
#define PR_ENTRYID PROP_TAG(PT_BINARY, 0x0FFF)
#endif
#ifndef PR_SEARCH_KEY
#define PR_SEARCH_KEY PROP_TAG(PT_BINARY, 0x300B)
#endif
#ifndef PR_ATTACH_SIZE
#define PR_ATTACH_SIZE PROP_TAG(PT_LONG, 0x0E20)
#endif
#ifndef PR_DISPLAY_TYPE
#define PR_DISPLAY_TYPE PROP_TAG(PT_LONG, 0x3900)
#endif
#ifndef PR_SMTP_ADDRESS
#define PR_SMTP_ADDRESS PROP_TAG(PT_TSTRING, 0x39FE)
#endif
#ifndef PR_ATTACH_MIME_TAG
#define PR_ATTACH_MIME_TAG PROP_TAG(PT_TSTRING, 0x370E)
#endif
#ifndef PR_ATTACH_EXTENSION
#define PR_ATTACH_EXTENSION PROP_TAG(PT_TSTRING, 0x3703)
#endif
#ifndef MSGFLAG_READ
#define MSGFLAG_READ ((ULONG)0x00000001)
#endif
#ifndef CLEAR_READ_FLAG
#define CLEAR_READ_FLAG ((ULONG)0x00000004)
#endif
#ifndef TBL_ALL_COLUMNS
#define TBL_ALL_COLUMNS ((ULONG)0x00000001)
#endif

// Flags of GetAttachmentTable, GetRecipientTable, QueryRows.
#ifndef TBL_NOADVANCE
#define TBL_NOADVANCE ((ULONG)0x00000001)
#endif
#ifndef MAPI_NO_STRINGS
#define MAPI_NO_STRINGS ((ULONG)0x00000001)
#endif

// ---- facts of this implementation ----------------------------------------------------------------------
namespace tv::mapi {
// A variable-length value (text, binary, GUID, multi-valued) whose stored bytes exceed this is
// not delivered by GetProps (PT_ERROR, MAPI_E_NOT_ENOUGH_MEMORY) nor by HrGetOneProp; read it
// through OpenProperty.
inline constexpr ULONG kSingleFetchLimit = 32 * 1024;

// The code page of a message's stored 8-bit texts, from its properties: PR_MESSAGE_CODEPAGE when
// present; else PR_INTERNET_CPID when it is a Windows ANSI or double-byte code page (874, 932, 936,
// 949, 950, 1250-1258; 50220-50222 count as 932); else the ANSI code page of the language of
// PR_MESSAGE_LOCALE_ID; else the system's ANSI code page (SystemCodePage). A value of 0 means
// "absent" for each of the three.
UINT MessageCodePage(ULONG messageCodePage, ULONG internetCpid, ULONG localeId);
// The ANSI code page of the system, for 8-bit texts of a message that names no code page, as
// Windows converts them with CP_ACP: GetACP() on Windows; here the code page TRELVANE_ACP names,
// else 1252 (the UTF-8 that stands for "none named" is no code page messages are written in).
UINT SystemCodePage();
// The ANSI code page Windows assigns to a locale id; 0 when the language has none (Unicode-only).
UINT AnsiCodePageOfLocale(ULONG lcid);
}  // namespace tv::mapi
