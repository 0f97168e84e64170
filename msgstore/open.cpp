// Opening a message file for a navigator: the compound file read-write and exclusive, a message
// object over it, every property into the store, and the attachment names into the pseudo
// property ATTACHMENTS.
#include "msgstore/message_file.h"

#include <new>

#include "msgstore/conversions.h"

namespace {

void LogOpenFailure(FailureLog log, HRESULT code, const WCHAR* prefix, const WCHAR* path) {
  WString message(prefix);
  message += path;
  log(code, message.c_str());
}

constexpr ULONG kLongFileNameId = 0x3707;  // PR_ATTACH_LONG_FILENAME, any type
constexpr ULONG kNoAttachNumber = 0xFFFFFFFF;

// Appends the long file names of the attachments of `message`, each followed by CR LF, to
// `names`. Failures are silent: what was collected stays.
void CollectAttachmentNames(IMessage* message, WString& names);

}  // namespace

HRESULT OpenFailureResult(HRESULT storageCode) {
  const bool violation = storageCode == STG_E_ACCESSDENIED || storageCode == STG_E_SHAREVIOLATION ||
                         storageCode == STG_E_LOCKVIOLATION;
  return violation ? E_MSG_ACCESS : E_MSG_OPEN;
}

HRESULT OpenMessageFile(const WCHAR* path, tv::ComPtr<IMessage>& message, tv::UniqueMapiBuffer<SPropValue>& fetchedProps,
                        TagFinder& store, FailureLog log) {
  store.Clear();
  const WCHAR* const shownPath = path ? path : TVW("");

  tv::ComPtr<IStorage> storage;
  HRESULT hr = StgOpenStorage(path, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, storage.put());
  if (FAILED(hr)) {
    LogOpenFailure(log, hr, TVW("Failed: StgOpenStorage "), shownPath);
    return OpenFailureResult(hr);
  }

  // MAPIGetDefaultMalloc hands out a reference of its own.
  tv::ComPtr<IMalloc> allocator = tv::Adopt(MAPIGetDefaultMalloc());
  if (!allocator) {
    log(0, TVW("MAPIGetDefaultMalloc returned NULL - trying with CoGetMalloc instead."));
    hr = CoGetMalloc(MEMCTX_TASK, allocator.put());
    if (FAILED(hr)) {
      log(hr, TVW("CoGetMalloc returned error"));
      return hr;  // the storage goes with its holder
    }
    if (!allocator) {
      log(0, TVW("CoGetMalloc returned NULL."));
      return E_MSG_OPEN;
    }
  }

  hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, allocator.get(), nullptr,
                      storage.get(), nullptr, 0, 0, message.put());
  // The message object holds its own references to both, when it exists.
  storage.reset();
  allocator.reset();
  if (FAILED(hr)) {
    LogOpenFailure(log, hr, TVW("Failed: OpenIMsgOnIStg "), shownPath);
    return E_MSG_OPEN;
  }

  // Texts come as UTF-16: a Unicode text reaches the host unit for unit and an 8-bit text is
  // decoded once, with the message's own code page. Without the flag every text would pass
  // through the ANSI code page and lose what that page cannot hold.
  ULONG fetched = 0;
  hr = message->GetProps(nullptr, MAPI_UNICODE, &fetched, fetchedProps.put());
  if (FAILED(hr)) {
    // The message stays in `message`; its owner releases it.
    LogOpenFailure(log, hr, TVW("Failed: GetProps "), shownPath);
    return E_MSG_OPEN;
  }
  if (!fetchedProps) fetched = 0;
  // The store answers from the fetched array itself until its entries are first needed.
  store.AddProps(fetchedProps.get(), fetched);
  store.Reserve(store.size() + 1);  // the attachment names

  WString names;
  CollectAttachmentNames(message.get(), names);
  if (!names.empty()) names.resize(names.size() - 2);  // no line break after the last name

  // Always present, empty when no attachment has a long file name; the store keeps a copy.
  SPropValue attachments = {};
  attachments.ulPropTag = TAG_ATTACHMENTS;
  attachments.Value.lpszW = names.data();
  store.AddProp(attachments);
  return S_OK;
}

namespace {

// A call that failed for want of memory ends the collection with std::bad_alloc, so that the
// open fails as out of memory instead of answering a list with names missing; any other failure
// skips what it concerns.
bool Failed(HRESULT hr) {
  if (hr == E_OUTOFMEMORY || hr == STG_E_INSUFFICIENTMEMORY) throw std::bad_alloc();
  return FAILED(hr);
}

void CollectAttachmentNames(IMessage* message, WString& names) {
  tv::ComPtr<IMAPITable> table;
  if (Failed(message->GetAttachmentTable(0, table.put())) || !table) return;

  // Only the attachment number is read of each row: asked for alone, it comes from the table's
  // own list and no attachment is opened for its row.
  SizedSPropTagArray(1, numberColumn) = {1, {PR_ATTACH_NUM}};
  tv::UniqueRowSet rows;
  if (Failed(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&numberColumn), nullptr, nullptr, 0,
                            rows.put())) ||
      !rows)
    return;

  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SRow& row = rows->aRow[r];
    ULONG number = kNoAttachNumber;
    for (ULONG c = 0; c < row.cValues && row.lpProps; ++c) {
      if (row.lpProps[c].ulPropTag == PR_ATTACH_NUM) {
        number = row.lpProps[c].Value.ul;
        break;
      }
    }
    if (number == kNoAttachNumber) continue;

    tv::ComPtr<IAttach> attachment;
    if (Failed(message->OpenAttach(number, nullptr, 0, attachment.put())) || !attachment) continue;

    // Only the first long file name is wanted, so only it is fetched: the attachment's other
    // values (its data above all) are never read. The property list tells whether there is one;
    // a long file name that is there but cannot be delivered arrives as a PT_ERROR, which gives
    // an empty line like a long file name that is not a text.
    ULONG nameTag = 0;
    {
      tv::UniqueMapiBuffer<SPropTagArray> list;
      if (Failed(attachment->GetPropList(MAPI_UNICODE, list.put())) || !list) continue;
      for (ULONG p = 0; p < list->cValues; ++p) {
        if (list->aulPropTag[p] != TAG_ATTACHMENTS && PROP_ID(list->aulPropTag[p]) == kLongFileNameId) {
          nameTag = list->aulPropTag[p];
          break;  // later properties of the attachment are not looked at
        }
      }
    }
    if (!nameTag) continue;

    SizedSPropTagArray(1, wanted) = {1, {nameTag}};
    ULONG count = 0;
    tv::UniqueMapiBuffer<SPropValue> props;
    if (Failed(attachment->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), MAPI_UNICODE, &count, props.put())) ||
        !props || count != 1)
      continue;
    const SPropValue& prop = props[0];
    // A long file name that is not a text gives an empty line. A Unicode one is taken as it is,
    // an 8-bit one converted.
    if (PROP_TYPE(prop.ulPropTag) == PT_UNICODE) {
      if (prop.Value.lpszW) names += prop.Value.lpszW;
    } else {
      names += PropToText(prop.Value, prop.ulPropTag);
    }
    names += TVW("\r\n");
  }
}

}  // namespace
