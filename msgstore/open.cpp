// Opening a message file for a navigator: the compound file read-write and exclusive, a message
// object over it, every property into the store, and the attachment names into the pseudo
// property ATTACHMENTS.
#include "msgstore/open.h"

#include <new>

#include "errlog/err_log.h"
#include "msgstore/conversions.h"
#include "plugin/msg_file.h"

namespace trelvane {

void LogNavigatorFailure(const WCHAR* function, HRESULT code, LONG level, const WCHAR* message) {
  ErrLogEntry entry = {};
  GetLocalTime(&entry.Time);
  entry.Code = code;
  entry.Level = level;
  theErrLog.WriteEntry(&entry, function, message, nullptr);
}

HRESULT OpenFailureResult(HRESULT storageCode) {
  const bool violation = storageCode == STG_E_ACCESSDENIED || storageCode == STG_E_SHAREVIOLATION ||
                         storageCode == STG_E_LOCKVIOLATION;
  return violation ? E_MSG_ACCESS : E_MSG_OPEN;
}

}  // namespace trelvane

namespace {

const WCHAR kOpenFunction[] = TVW("CMsgFile::mhInitialize");

void LogOpenFailure(HRESULT code, const WCHAR* message) {
  trelvane::LogNavigatorFailure(kOpenFunction, code, kNavigatorLogLevel, message);
}

void LogOpenFailure(HRESULT code, const WCHAR* prefix, const WCHAR* path) {
  WString message(prefix);
  message += path;
  LogOpenFailure(code, message.c_str());
}

// Holds one reference to an interface and releases it when it goes (or earlier, on request).
template <class T>
class Held {
 public:
  explicit Held(T* p = nullptr) : m_p(p) {}
  ~Held() { Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Release() {
    T* p = m_p;
    m_p = nullptr;
    if (p) p->Release();
  }
  T* get() const { return m_p; }
  T** out() { return &m_p; }

 private:
  T* m_p;
};

// Holds a buffer of the messaging interface and frees it when it goes.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  ~HeldBuffer() { MAPIFreeBuffer(m_p); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  LPSPropValue* out() { return &m_p; }
  LPSPropValue get() const { return m_p; }

 private:
  LPSPropValue m_p = nullptr;
};

// Holds the rows of a table and frees them when it goes.
class HeldRows {
 public:
  HeldRows() = default;
  ~HeldRows() {
    if (m_p) FreeProws(m_p);
  }
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  LPSRowSet* out() { return &m_p; }
  LPSRowSet get() const { return m_p; }

 private:
  LPSRowSet m_p = nullptr;
};

constexpr ULONG kLongFileNameId = 0x3707;  // PR_ATTACH_LONG_FILENAME, any type
constexpr ULONG kNoAttachNumber = 0xFFFFFFFF;

}  // namespace

HRESULT CMsgFile::mhInitialize(const WCHAR* path) {
  try {
    return OpenFile(path);
  } catch (...) {
    // Holders have given back what the open held; the navigator's destruction frees the rest.
    return E_OUTOFMEMORY;
  }
}

HRESULT CMsgFile::OpenFile(const WCHAR* path) {
  m_tagFinder.Clear();

  BSTR pathCopy = nullptr;
  if (path) {
    pathCopy = SysAllocString(path);
    if (!pathCopy) return E_OUTOFMEMORY;
  }
  m_path.Reset(pathCopy);

  Held<IStorage> storage;
  HRESULT hr = StgOpenStorage(path, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, storage.out());
  if (FAILED(hr)) {
    LogOpenFailure(hr, TVW("Failed: StgOpenStorage "), m_path.c_str());
    return trelvane::OpenFailureResult(hr);
  }

  Held<IMalloc> allocator(MAPIGetDefaultMalloc());
  if (!allocator.get()) {
    LogOpenFailure(0, TVW("MAPIGetDefaultMalloc returned NULL - trying with CoGetMalloc instead."));
    hr = CoGetMalloc(MEMCTX_TASK, allocator.out());
    if (FAILED(hr)) {
      LogOpenFailure(hr, TVW("CoGetMalloc returned error"));
      return hr;  // the storage goes with its holder
    }
    if (!allocator.get()) {
      LogOpenFailure(0, TVW("CoGetMalloc returned NULL."));
      return E_MSG_OPEN;
    }
  }

  hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, allocator.get(), nullptr,
                      storage.get(), nullptr, 0, 0, &m_message);
  // The message object holds its own references to both, when it exists.
  storage.Release();
  allocator.Release();
  if (FAILED(hr)) {
    LogOpenFailure(hr, TVW("Failed: OpenIMsgOnIStg "), m_path.c_str());
    return E_MSG_OPEN;
  }

  // Texts come as UTF-16: a Unicode text reaches the host unit for unit and an 8-bit text is
  // decoded once, with the message's own code page. Without the flag every text would pass
  // through the ANSI code page and lose what that page cannot hold.
  ULONG fetched = 0;
  hr = m_message->GetProps(nullptr, MAPI_UNICODE, &fetched, &m_fetchedProps);
  if (FAILED(hr)) {
    // The message stays in m_message; the navigator's destruction releases it.
    LogOpenFailure(hr, TVW("Failed: GetProps "), m_path.c_str());
    return E_MSG_OPEN;
  }
  if (!m_fetchedProps) fetched = 0;
  m_tagFinder.Reserve(std::size_t(fetched) + 1);  // and the attachment names
  for (ULONG i = 0; i < fetched; ++i) m_tagFinder.AddProp(m_fetchedProps[i]);

  WString names;
  CollectAttachmentNames(names);
  if (!names.empty()) names.resize(names.size() - 2);  // no line break after the last name

  // Always present, empty when no attachment has a long file name; the store keeps a copy.
  SPropValue attachments = {};
  attachments.ulPropTag = TAG_ATTACHMENTS;
  attachments.Value.lpszW = names.data();
  m_tagFinder.AddProp(attachments);
  return S_OK;
}

void CMsgFile::CollectAttachmentNames(WString& names) {
  Held<IMAPITable> table;
  if (FAILED(m_message->GetAttachmentTable(0, table.out())) || !table.get()) return;

  HeldRows rows;
  if (FAILED(HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, rows.out())) || !rows.get()) return;

  for (ULONG r = 0; r < rows.get()->cRows; ++r) {
    const SRow& row = rows.get()->aRow[r];
    ULONG number = kNoAttachNumber;
    for (ULONG c = 0; c < row.cValues && row.lpProps; ++c) {
      if (row.lpProps[c].ulPropTag == PR_ATTACH_NUM) {
        number = row.lpProps[c].Value.ul;
        break;
      }
    }
    if (number == kNoAttachNumber) continue;

    Held<IAttach> attachment;
    if (FAILED(m_message->OpenAttach(number, nullptr, 0, attachment.out())) || !attachment.get()) continue;

    // Only the first long file name is wanted, so only it is fetched: the attachment's other
    // values (its data above all) are never read. The property list tells whether there is one;
    // a long file name that is there but cannot be delivered arrives as a PT_ERROR, which gives
    // an empty line like a long file name that is not a text.
    ULONG nameTag = 0;
    {
      LPSPropTagArray list = nullptr;
      if (FAILED(attachment.get()->GetPropList(MAPI_UNICODE, &list)) || !list) {
        MAPIFreeBuffer(list);
        continue;
      }
      for (ULONG p = 0; p < list->cValues; ++p) {
        if (list->aulPropTag[p] != TAG_ATTACHMENTS && PROP_ID(list->aulPropTag[p]) == kLongFileNameId) {
          nameTag = list->aulPropTag[p];
          break;  // later properties of the attachment are not looked at
        }
      }
      MAPIFreeBuffer(list);
    }
    if (!nameTag) continue;

    SizedSPropTagArray(1, wanted) = {1, {nameTag}};
    ULONG count = 0;
    HeldBuffer props;
    if (FAILED(attachment.get()->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), MAPI_UNICODE, &count,
                                          props.out())) ||
        !props.get() || count != 1)
      continue;
    const SPropValue& prop = props.get()[0];
    // A long file name that is not a text gives an empty line.
    names += PropToText(prop.Value, prop.ulPropTag);
    names += TVW("\r\n");
  }
}
