// CMsgFile, the navigator: one object per open message file.
//
// The format object makes one with CComObject<CMsgFile> (the module's class object may also make
// it plain or aggregated) and opens the file with mhInitialize. The host then reads values with
// GetValues, writes them into the store with SetValues and makes them permanent with Save.
//
// Ownership: the navigator owns the message object laid over the file (which holds the file open,
// read-write and exclusive, until the navigator goes), the property array fetched from it (the
// store borrows its values and their texts from it) and the store. The instance wrapper holds one
// unit of the module lock count for the navigator's whole life.
//
// Threading: apartment-bound. The reference count is changed with plain increments, and the store
// and the dirty flag are unguarded: all calls on one navigator come from its apartment, one at a
// time.
#pragma once
#include "win32.h"

#include <string>

#include "msgstore/message_file.h"
#include "msgstore/tag_finder.h"
#include "plugin/com_framework.h"
#include "plugin/host_interfaces.h"
#include "tv/owners.h"

// {CAA138E5-71DF-4C5C-AD03-44208BF98751}: the navigator's own interface; no operations.
extern "C" const IID IID_IMsgFile;
// {8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}: the class MsgFile.
extern "C" const CLSID CLSID_MsgFile;

interface IMsgFile : public IUnknown {};

// The results of a failed open, E_MSG_ACCESS and E_MSG_OPEN, are msgstore's
// (msgstore/message_file.h), which opens the file.

// Levels of the navigator's log entries.
constexpr LONG kNavigatorLogLevel = 8192;
constexpr LONG kBodyLogLevel = 4096;

namespace trelvane {

// Writes one entry to the error log: the local time now, `code` and `level`, the reporting
// function `function` ("Class::Method") and `message`. The outcome of the write is ignored:
// logging never changes the result of the operation that logs, and it never throws.
void LogNavigatorFailure(const WCHAR* function, HRESULT code, LONG level, const WCHAR* message) noexcept;

// The open's answer for a compound file that cannot be opened (msgstore/message_file.h).
using ::OpenFailureResult;

}  // namespace trelvane

class CMsgFile : public CComObjectRootEx<CComSingleThreadModel>, public IMsgFile, public CFileNavigatorBase {
 public:
  DECLARE_AGGREGATABLE(CMsgFile)
  BEGIN_COM_MAP(CMsgFile)
  COM_INTERFACE_ENTRY(IMsgFile)
  COM_INTERFACE_ENTRY(IOrbelFileNavigator)
  END_COM_MAP()

  // Initialises the messaging interface (a second attempt with MAPI_NO_COINIT and
  // MAPI_MULTITHREAD_NOTIFICATIONS, logged when it fails as well). Never fails.
  CMsgFile();
  // Releases the message (closing the file), frees the fetched properties, uninitialises the
  // messaging interface; unsaved changes are dropped.
  virtual ~CMsgFile();
  CMsgFile(const CMsgFile&) = delete;
  CMsgFile& operator=(const CMsgFile&) = delete;

  // Opens the message file at `path` (null: none) read-write and exclusive, fetches every
  // property into the store and collects the attachment names. S_OK; E_MSG_ACCESS when the file
  // is in use or may not be written; E_MSG_OPEN for any other failure; CoGetMalloc's failure when
  // no allocator can be had; E_OUTOFMEMORY when memory runs out. Called once, right after
  // construction. Failures of the main steps are logged.
  HRESULT mhInitialize(const WCHAR* path);

  // Reads the body (PR_BODY_W) from the message into `variant` as VT_BSTR, through a stream when
  // it is too large for a single fetch. False, with `variant` unchanged, when there is no message
  // or no body, or when the stream cannot be read (logged). Throws std::bad_alloc when the text
  // cannot be handed over for want of memory.
  bool mbGetBodyProperty(VARIANT* variant);

  // IOrbelFileNavigator: the operations that do work.
  STDMETHOD(SetValues)(LONG_PTR unused1, LONG stopAtFirst, LONG_PTR unused3, LONG count, VariableRecord* records,
                       LONG_PTR unused6) override;
  STDMETHOD(GetValues)(LONG_PTR unused1, LONG stopAtFirst, LONG_PTR unused3, LONG count,
                       VariableRecord* records) override;
  STDMETHOD(Save)() override;

  // For tests and diagnostics.
  bool IsDirty() const { return m_dirty; }
  const TagFinder& Store() const { return m_tagFinder; }
  IMessage* Message() const { return m_message.get(); }

 private:
  HRESULT OpenFile(const WCHAR* path);
  // The tag a write addressed by `tag` is judged against: that of the store entry it would
  // replace (for an entry holding a fetch error, the type the message stores), or `tag` itself
  // when no entry matches.
  ULONG WriteTarget(ULONG tag) const;

  // The destructor lets go of the message and then of the fetched properties before the
  // messaging interface is uninitialised; the store, then the path, go after it.
  tv::UniqueBstr m_path;                            // copy of the opened path; empty until the open
  tv::ComPtr<IMessage> m_message;                   // the open message; null until the open made it
  tv::UniqueMapiBuffer<SPropValue> m_fetchedProps;  // the fetched properties
  TagFinder m_tagFinder;                            // the cached properties and the pending changes
  bool m_dirty = false;                             // a value was accepted and not yet saved
};
