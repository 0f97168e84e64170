/*
 * Opens a message file for reading and turns what goes wrong into text a user can act on. Open
 * checks the kind of file, starts the messaging layer, opens the compound file and lays a message
 * object over its storage, in that order; the destructor undoes in reverse whatever was reached.
 * The message depends on the storage, so both live in the reader, and pointers taken from it are
 * good for its lifetime unless the caller adds a reference. The free functions read a text
 * property, list attachment numbers and shape a failed Open into an output record.
 */
#include "message_reader.h"

#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/values.h"
#include "host/text.h"

namespace host {

std::string TextProp(IMAPIProp* p, ULONG tag) {
  tv::UniqueMapiBuffer<SPropValue> v;
  std::string s;
  // The type is checked before lpszW is read, since Value is a union.
  if (SUCCEEDED(HrGetOneProp(p, tag, v.put())) && v && PROP_TYPE(v->ulPropTag) == PT_UNICODE && v->Value.lpszW) {
    std::size_t n = 0;
    while (v->Value.lpszW[n]) ++n;
    s = Narrow(v->Value.lpszW, n);
  }
  return s;
}

MessageReader::~MessageReader() {
  // The message goes before its storage, and both before the messaging layer.
  message_.reset();
  storage_.reset();
  if (initialized_) MAPIUninitialize();
}

HRESULT MessageReader::Open(const std::string& file, std::string* step, std::string* message) {
  auto fail = [&](const char* s, HRESULT hr, const std::string& why) -> HRESULT {
    *step = s;
    *message = std::string(s) + " failed for " + ShownPath(file) + ": " + DescribeHresult(hr);
    if (!why.empty()) *message += " (" + why + ")";
    return hr;
  };
  // A FIFO or device would block the open; a folder is no message.
  FileKind kind = KindOf(file);
  // A missing file passes this check, so that StgOpenStorage reports it with its own code.
  if (kind != FileKind::kRegular && kind != FileKind::kMissing)
    return fail("StgOpenStorage", RefusalResult(kind), KindReason(kind, file, "a message file") + "; it was not opened");
  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) return fail("MAPIInitialize", hr, "");
  // Set right after the success, so that the destructor balances the call even when a later step
  // fails.
  initialized_ = true;
  WString w = WidenPath(file);
  hr = StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, storage_.put());
  if (FAILED(hr) || !storage_) {
    // A success without an object becomes an error, or callers that test hr would go on with a
    // null message.
    if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
    std::string notCompound = OpenFailureText(file, "StgOpenStorage", hr);
    if (!notCompound.empty()) {
      *step = "StgOpenStorage";
      *message = notCompound;
      return hr;
    }
    return fail("StgOpenStorage", hr,
                ExplainOpenFailure(hr == STG_E_FILENOTFOUND || hr == STG_E_PATHNOTFOUND ? kMsgOpen : hr, file));
  }
  hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(), nullptr,
                      storage_.get(), nullptr, 0, 0, message_.put());
  if (FAILED(hr) || !message_) {
    if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
    return fail("OpenIMsgOnIStg", hr, "");
  }
  return S_OK;
}

std::vector<ULONG> MessageReader::Tags() const {
  std::vector<ULONG> tags;
  tv::UniqueMapiBuffer<SPropTagArray> list;
  if (message_ && SUCCEEDED(message_->GetPropList(MAPI_UNICODE, list.put())) && list)
    tags.assign(list->aulPropTag, list->aulPropTag + list->cValues);
  return tags;
}

bool MessageReader::HasPropertyStream() const {
  if (!storage_) return false;
  tv::ComPtr<IStream> s;
  // Compound files let a stream be opened with exclusive sharing only, whatever the mode of the
  // storage.
  HRESULT hr = storage_->OpenStream(TVW("__properties_version1.0"), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
  return SUCCEEDED(hr) && s;
}

std::vector<ULONG> AttachmentNumbers(IMessage* msg, HRESULT* hr) {
  std::vector<ULONG> numbers;
  tv::ComPtr<IMAPITable> table;
  *hr = msg->GetAttachmentTable(0, table.put());
  if (FAILED(*hr) || !table) return numbers;
  // A tag array with room for one tag, laid out like SPropTagArray, hence the cast below.
  SizedSPropTagArray(1, cols) = {1, {PR_ATTACH_NUM}};
  tv::UniqueRowSet rows;
  *hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, rows.put());
  if (SUCCEEDED(*hr) && rows) {
    for (ULONG i = 0; i < rows->cRows; ++i)
      if (rows->aRow[i].cValues && rows->aRow[i].lpProps[0].ulPropTag == PR_ATTACH_NUM)
        numbers.push_back(rows->aRow[i].lpProps[0].Value.ul);
  }
  return numbers;
}

FileOutcome ReaderFailure(const Options& o, const std::string& file, bool batch, const std::string& step, HRESULT hr,
                          const std::string& message) {
  FileOutcome r;
  r.failed = true;
  if (o.json) {
    // Compact in a batch, so that each record stays on one line.
    JsonWriter j(batch || o.jsonl);
    j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr)).Member("step", step);
    j.Member("message", message).EndObject();
    r.out = j.Text() + "\n";
  } else {
    if (batch) r.out = "==> " + ShownPath(file) + " <==\n";
    r.err = "trelvane: " + message + "\n";
  }
  return r;
}

}  // namespace host
