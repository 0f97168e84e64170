// Message and attachment objects over a storage, their tables, OpenIMsgOnIStg and the
// single-property helpers.
#include "msg_internal.h"

#include "tv/bytes.h"
#include "tv/com_object.h"
#include "tv/owners.h"
#include "tv/seams/mapi.h"
#include "tv/storage_discard.h"

#include <cstring>

namespace tv::mapi {
namespace {

// Implements the MAPI message and attachment objects as COM wrappers around a PropCore, which
// holds the properties of one storage. Calls that can be hooked first count themselves in the
// seams and let the hook answer: a result other than S_OK ends the call, otherwise the work goes
// on to the core. A message lists its numbered sub-storages and hands them to SubObjectRows, which
// reads each one only when its row is wanted; it also opens attachments, which in turn open
// embedded messages. All objects of one tree share a Context with the allocator and the write
// mode, and each child holds a reference to its parent, so the top-level storage outlives them.
// Changes stay pending in the core until SaveChanges writes them and, if the Context says so,
// commits.
tv::seams::MapiObject SeamKind(ObjKind k) {
  switch (k) {
    case ObjKind::Message: return tv::seams::MapiObject::Message;
    case ObjKind::Embedded: return tv::seams::MapiObject::EmbeddedMessage;
    case ObjKind::Attachment: return tv::seams::MapiObject::Attachment;
    default: return tv::seams::MapiObject::Recipient;
  }
}

// Attachments and embedded messages are opened in the mode of the whole tree, whatever access
// flags the caller passed. Structured storage requires exclusive sharing for the elements inside a
// storage.
DWORD SubMode(const Context& ctx) {
  return (ctx.writable ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
}

// The name of a numbered sub-storage ("__attach_version1.0_#" and eight hexadecimal digits),
// held without allocation.
struct NumberedName {
  NumberedName(const char* prefix, ULONG num) {
    std::size_t n = 0;
    // The bound keeps room for eight digits and the terminator: with 40 units the prefix is cut at
    // 31, the digits fill 31 to 38 and the zero goes to 39. The attachment prefix takes 21 units,
    // so it fits whole.
    while (prefix[n] && n + 9 < sizeof text / sizeof text[0]) {
      text[n] = WCHAR(static_cast<unsigned char>(prefix[n]));
      ++n;
    }
    static const WCHAR kHex[] = TVW("0123456789ABCDEF");
    // Writes the highest four bits first, which keeps the leading zeros: number 26 becomes
    // 0000001A.
    for (int shift = 28; shift >= 0; shift -= 4) text[n++] = kHex[(num >> shift) & 0xF];
    text[n] = 0;
  }
  const WCHAR* c_str() const { return text; }
  WCHAR text[40];
};

const char* const kAttachPrefix = tv::msg::format::kAttachmentPrefix;
const char* const kRecipPrefix = tv::msg::format::kRecipientPrefix;

// IMAPIProp over a PropCore, shared by messages and attachments.
template <class Derived, class Iface>
class PropObject : public tv::com::Object<Derived, Iface> {
 public:
  PropObject(IStorage* stg, ObjKind kind, std::shared_ptr<Context> ctx, UINT cp)
      : tv::com::Object<Derived, Iface>(&g_liveObjects), core_(stg, kind, std::move(ctx), cp) {}

  HRESULT Load() { return core_.Load(); }

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR* err) override {
    // No extended error information is kept; success with a null pointer tells the caller so.
    if (!err) return MAPI_E_INVALID_PARAMETER;
    *err = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG flags) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      auto& s = tv::seams::mapi();
      ++s.saveChangesCalls;
      if (s.SaveChanges) {
        HRESULT hr = s.SaveChanges(SeamKind(core_.Kind()), flags);
        if (hr != S_OK) return hr;
      }
      if (flags & ~(KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE | MAPI_DEFERRED_ERRORS))
        return MAPI_E_UNKNOWN_FLAGS;
      // On a read-only storage a save with nothing to write still succeeds, so callers may save
      // without asking first.
      if (!core_.Ctx()->writable) return core_.Dirty() ? MAPI_E_NO_ACCESS : S_OK;
      HRESULT hr = SaveOrDiscard();
      if (FAILED(hr)) return hr;
      // Without commitStorage the changes have been written to the storage, but committing them is
      // left to the caller.
      if (core_.Ctx()->commitStorage) {
        hr = core_.Storage()->Commit(STGC_DEFAULT);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    });
  }
  // Writes the object's changes into its storage. The storage is in direct mode: what a save
  // cut off half-way had written would be published by the next commit or by the release of the
  // file's last object, a property stream whose recorded sizes no longer match the value streams
  // among it. So when the save fails once it may have changed the storage, a storage that offers
  // it (this platform's own) is told to keep its last committed state; the message stays dirty.
  HRESULT SaveOrDiscard() {
    // With nothing changed the storage is not touched at all, not even asked for its discard
    // interface.
    if (!core_.Dirty()) return S_OK;
    tv::ComPtr<tv::ITvStorageDiscard> discard;
    if (FAILED(core_.Storage()->QueryInterface(tv::IID_ITvStorageDiscard, discard.put_void())))
      discard.reset();
    // Save sets this once the storage may have been altered. A failure while the plan is still
    // being made leaves it false, and there is then nothing to discard.
    bool changing = false;
    HRESULT hr;
    // An exception is caught here and not left to the NoThrow around SaveChanges, because it would
    // then skip the discard below.
    try {
      hr = core_.Save(&changing);
    } catch (...) {
      hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (FAILED(hr) && changing && discard) discard->DiscardUnpublished();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      auto& s = tv::seams::mapi();
      ++s.getPropsCalls;
      if (s.GetProps) {
        HRESULT hr = s.GetProps(SeamKind(core_.Kind()), tags, flags);
        // A hook that ends the call must leave the outputs as a failed call would, so that the
        // caller does not read or free an old pointer.
        if (hr != S_OK) {
          if (count) *count = 0;
          if (values) *values = nullptr;
          return hr;
        }
      }
      return GetPropsImpl(tags, flags, count, values);
    });
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG flags, LPSPropTagArray* list) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      return core_.GetPropList(flags, list);
    });
  }
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* out) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!out) return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      auto& s = tv::seams::mapi();
      ++s.openPropertyCalls;
      // Checked before the hook runs, since both the hook and the implementation take the
      // interface id by reference.
      if (!iid) return MAPI_E_INVALID_PARAMETER;
      if (s.OpenProperty) {
        HRESULT hr = s.OpenProperty(tag, *iid);
        if (hr != S_OK) return hr;
      }
      return OpenPropertyImpl(tag, *iid, options, flags, out);
    });
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      // Cleared before any early return, so a caller that frees the problem list after a failure
      // finds null.
      if (problems) *problems = nullptr;
      auto& s = tv::seams::mapi();
      ++s.setPropsCalls;
      // The counter was raised just above, so setPropsFailAt = 2 makes the second counted call
      // fail, and only that one. The counter belongs to the seam and not to this object.
      if (s.setPropsFailAt > 0 && s.setPropsCalls == s.setPropsFailAt) return s.setPropsFailCode;
      if (s.SetProps) {
        HRESULT hr = s.SetProps(SeamKind(core_.Kind()), n, values);
        if (hr != S_OK) return hr;
      }
      // Refusing here keeps a read-only object free of pending changes that SaveChanges could not
      // write.
      if (!core_.Ctx()->writable) return MAPI_E_NO_ACCESS;
      return core_.SetProps(n, values, problems);
    });
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!core_.Ctx()->writable) return MAPI_E_NO_ACCESS;
      return core_.DeleteProps(tags, problems);
    });
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, UiParam, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                   LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, UiParam, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                      LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* tags, LPGUID setGuid, ULONG flags, ULONG* count,
                                            LPMAPINAMEID** names) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      return GetNamesFromIds(*core_.Ctx(), tags, setGuid, flags, count, names);
    });
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                            LPSPropTagArray* tags) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      return GetIdsFromNames(*core_.Ctx(), count, names, flags, tags);
    });
  }

 protected:
  // The point where a derived class adjusts the values after the seam has run; AttachObject uses
  // it to supply the attachment number.
  virtual HRESULT GetPropsImpl(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
    return core_.GetProps(tags, flags, count, values);
  }
  virtual HRESULT OpenPropertyImpl(ULONG tag, REFIID iid, ULONG, ULONG flags, LPUNKNOWN* out) {
    // Value streams are read-only, so a request to create or modify is refused before the
    // interface is even looked at.
    if (flags & (MAPI_CREATE | MAPI_MODIFY)) return MAPI_E_NO_ACCESS;
    if (IsEqualIID(iid, IID_IStream) || IsEqualIID(iid, IID_ISequentialStream)) {
      IStream* s = nullptr;
      HRESULT hr = core_.OpenValueStream(tag, &s);
      if (FAILED(hr)) return hr;
      *out = s;
      return S_OK;
    }
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }

  PropCore core_;
};

// Rows of the attachment or recipient table: one numbered sub-storage each, read when the row
// is asked for.
class SubObjectRows final : public RowSource {
 public:
  // The list of sub-storages is fixed when the table is made. Own references to the storage and
  // the Context let rows be read as long as the table lives.
  SubObjectRows(IStorage* stg, std::shared_ptr<Context> ctx, UINT cp, ObjKind kind,
                std::vector<NumberedStorage> list)
      : stg_(stg), ctx_(std::move(ctx)), cp_(cp), kind_(kind), list_(std::move(list)) {}

  ULONG RowCount() const override { return ULONG(list_.size()); }

  HRESULT MakeRow(ULONG i, const Columns& cols, ULONG flags, SRow& row) override {
    // Owns the row's buffer until the end of the function. An early return frees it together with
    // the values chained to it by allocateMore.
    tv::UniqueCallerBuffer<SPropValue> props(ctx_->freeBuffer);
    HRESULT hr = ctx_->allocateBuffer(ULONG((cols.size() ? cols.size() : 1) * sizeof(SPropValue)), props.put_void());
    if (FAILED(hr) || !props) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    // The number comes from the sub-storage's name and is the one OpenAttach turns back into a
    // name, so a number shown in the table opens the same attachment.
    const ULONG num = list_[i].number;
    const ULONG numberId = PROP_ID(kind_ == ObjKind::Attachment ? PR_ATTACH_NUM : PR_ROWID);
    // The object itself is opened only when a column asks for more than its number.
    bool onlyNumbers = true;
    // A column set of PR_ATTACH_NUM alone needs no storage access; adding PR_ATTACH_SIZE, or even
    // PR_RECORD_KEY, opens the attachment, because a stored value goes before a made-up one.
    for (const ULONG tag : cols)
      if (PROP_ID(tag) != numberId || (PROP_TYPE(tag) != PT_LONG && PROP_TYPE(tag) != PT_UNSPECIFIED)) onlyNumbers = false;
    std::unique_ptr<PropCore> core;
    tv::ComPtr<IStorage> sub;
    // A sub-storage that cannot be opened or loaded does not fail the row: `core` stays null, the
    // number and the keys are still given, and the other stored columns read as not found.
    if (!onlyNumbers && SUCCEEDED(stg_->OpenStorage(list_[i].name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                                    nullptr, 0, sub.put()))) {
      core = std::make_unique<PropCore>(sub.get(), kind_, ctx_, cp_);
      // The core holds its own reference, so the local one can go.
      sub.reset();
      if (FAILED(core->Load())) core.reset();
    }
    // Each column tries its sources in a fixed order: the number from the name, the value stored
    // in the file, a key or default made here, and at last a not-found error. Moving a step
    // changes which value wins.
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const ULONG tag = cols[c];
      SPropValue& v = props[c];
      std::memset(&v, 0, sizeof v);
      const ULONG id = PROP_ID(tag), type = PROP_TYPE(tag);
      const bool numberColumn = id == PROP_ID(kind_ == ObjKind::Attachment ? PR_ATTACH_NUM : PR_ROWID);
      if (numberColumn && (type == PT_LONG || type == PT_UNSPECIFIED)) {
        v.ulPropTag = PROP_TAG(PT_LONG, id);
        v.Value.ul = num;
        continue;
      }
      if (core && core->Find(id)) {
        // An absent, too costly or damaged value stays as an error in its own cell and the rest of
        // the row is still built. Any other error gives up the whole row.
        if (!core->FillValue(tag, flags, v, props.get()) && PROP_TYPE(v.ulPropTag) == PT_ERROR &&
            v.Value.err != MAPI_E_NOT_FOUND && v.Value.err != MAPI_E_NOT_ENOUGH_MEMORY &&
            v.Value.err != MAPI_E_CORRUPT_DATA) {
          return v.Value.err;
        }
        continue;
      }
      // Reached only when the file does not hold the key. The column comes back as PT_BINARY
      // whatever type was asked for, and its four bytes are chained to the row, so they are freed
      // with it.
      if (id == PROP_ID(PR_INSTANCE_KEY) || id == PROP_ID(PR_RECORD_KEY)) {
        // Keys of this object within the message: its number.
        void* p = nullptr;
        hr = ctx_->allocateMore(4, props.get(), &p);
        if (FAILED(hr)) return hr;
        tv::bytes::Store32(p, num);
        v.ulPropTag = PROP_TAG(PT_BINARY, id);
        v.Value.bin.cb = 4;
        v.Value.bin.lpb = static_cast<LPBYTE>(p);
        continue;
      }
      // An attachment that stores no rendering position gets this default in place of an error.
      if (kind_ == ObjKind::Attachment && id == PROP_ID(PR_RENDERING_POSITION) && (type == PT_LONG || type == PT_UNSPECIFIED)) {
        v.ulPropTag = PR_RENDERING_POSITION;
        v.Value.ul = 0xFFFFFFFF;
        continue;
      }
      v.ulPropTag = PROP_TAG(PT_ERROR, id);
      v.Value.err = MAPI_E_NOT_FOUND;
    }
    // The caller's row is filled only when all columns are done, so a failed call leaves it as it
    // was. From here on the caller owns the buffer.
    row.ulAdrEntryPad = 0;
    row.cValues = ULONG(cols.size());
    row.lpProps = props.detach();
    return S_OK;
  }

 private:
  tv::ComPtr<IStorage> stg_;
  std::shared_ptr<Context> ctx_;
  UINT cp_;
  ObjKind kind_;
  std::vector<NumberedStorage> list_;
};

// A text column in the width the flags ask for. The base tag may be of either text type: the
// Windows headers make PR_DISPLAY_NAME and its kind Unicode when UNICODE is defined.
ULONG TextTag(ULONG tag, ULONG flags) {
  // Only the type half of the tag changes: without MAPI_UNICODE, 0x3001001F becomes 0x3001001E. A
  // tag that is not a text is returned as it is.
  const ULONG type = PROP_TYPE(tag);
  if (type != PT_STRING8 && type != PT_UNICODE) return tag;
  // A plain value for the macro: some system headers do not parenthesise its arguments.
  const ULONG wanted = (flags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8;
  return CHANGE_PROP_TYPE(tag, wanted);
}

class AttachObject;

class MessageObject final : public PropObject<MessageObject, IMessage> {
 public:
  // One IMessage pointer serves both ids, because IMessage derives from IMAPIProp. The empty entry
  // ends the table.
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<MessageObject, IMessage>(IID_IMessage),
                                                        tv::com::Entry<MessageObject, IMessage>(IID_IMAPIProp), {}};
    return table;
  }

  MessageObject(IStorage* stg, ObjKind kind, std::shared_ptr<Context> ctx, LPMALLOC malloc, UINT cp, IUnknown* parent)
      : PropObject(stg, kind, std::move(ctx), cp), malloc_(malloc), parent_(parent) {}
  // The callback runs before the members and the core are destroyed, so the storage is still held
  // while the caller is told. Embedded messages are made without a callback.
  ~MessageObject() override {
    if (callback_) callback_(callerData_, this);
  }

  void SetReleaseCallback(MSGCALLRELEASE* callback, ULONG callerData) {
    callback_ = callback;
    callerData_ = callerData;
  }

  HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG flags, LPMAPITABLE* out) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!out) return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      auto& s = tv::seams::mapi();
      if (s.GetAttachmentTable) {
        HRESULT hr = s.GetAttachmentTable(flags);
        if (hr != S_OK) return hr;
      }
      return MakeTable(ObjKind::Attachment, flags, out);
    });
  }
  HRESULT STDMETHODCALLTYPE OpenAttach(ULONG num, LPCIID, ULONG flags, LPATTACH* out) override;
  // Attachments cannot be added through this object; the outputs are cleared so that the refusal
  // leaves no stale pointer behind.
  HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID, ULONG, ULONG* num, LPATTACH* out) override {
    if (num) *num = 0;
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG, UiParam, LPMAPIPROGRESS, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG flags, LPMAPITABLE* out) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!out) return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      auto& s = tv::seams::mapi();
      if (s.GetRecipientTable) {
        HRESULT hr = s.GetRecipientTable(flags);
        if (hr != S_OK) return hr;
      }
      return MakeTable(ObjKind::Recipient, flags, out);
    });
  }
  HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG, LPADRLIST) override { return MAPI_E_NO_SUPPORT; }
  HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG flags) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!core_.Ctx()->writable) return MAPI_E_NO_ACCESS;
      ULONG value = 0;
      SPropValue cur{};
      // The current flags are read first so that only the read bit changes: 0x10 becomes 0x11 when
      // the message is marked read. Without a stored value the flags start from 0.
      if (core_.Find(PROP_ID(PR_MESSAGE_FLAGS))) {
        tv::UniqueCallerBuffer<SPropValue> v(core_.Ctx()->freeBuffer);
        ULONG n = 0;
        // The sized array has the memory layout of SPropTagArray with one tag, which is what makes
        // the cast below valid.
        SizedSPropTagArray(1, tags) = {1, {PR_MESSAGE_FLAGS}};
        if (SUCCEEDED(core_.GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n,
                                     reinterpret_cast<LPSPropValue*>(v.put_void()))) &&
            v && v[0].ulPropTag == PR_MESSAGE_FLAGS)
          value = v[0].Value.ul;
      }
      value = (flags & CLEAR_READ_FLAG) ? (value & ~MSGFLAG_READ) : (value | MSGFLAG_READ);
      cur.ulPropTag = PR_MESSAGE_FLAGS;
      cur.Value.ul = value;
      // The new flags are only pending after this; they reach the file at the next SaveChanges.
      return core_.SetProps(1, &cur, nullptr);
    });
  }

 protected:
  HRESULT OpenPropertyImpl(ULONG tag, REFIID iid, ULONG options, ULONG flags, LPUNKNOWN* out) override {
    // The whole tag must match, its type included. No flags are passed on to the table, so its
    // default text columns are of type PT_STRING8.
    if (IsEqualIID(iid, IID_IMAPITable) && (tag == PR_MESSAGE_ATTACHMENTS || tag == PR_MESSAGE_RECIPIENTS)) {
      IMAPITable* t = nullptr;
      HRESULT hr = MakeTable(tag == PR_MESSAGE_ATTACHMENTS ? ObjKind::Attachment : ObjKind::Recipient, 0, &t);
      if (SUCCEEDED(hr)) *out = t;
      return hr;
    }
    return PropObject::OpenPropertyImpl(tag, iid, options, flags, out);
  }

 private:
  HRESULT MakeTable(ObjKind kind, ULONG flags, LPMAPITABLE* out) {
    // The listing is taken now and sorted by number, which sets the row order. Only names are read
    // here; the sub-storages are opened row by row later.
    std::vector<NumberedStorage> list;
    HRESULT hr = ListNumbered(core_.Storage(), kind == ObjKind::Attachment ? kAttachPrefix : kRecipPrefix, list);
    if (FAILED(hr)) return hr;
    Columns cols;
    if (kind == ObjKind::Attachment) {
      // These nine columns, like the ten for recipients, fit within Columns::kHeld, so the set
      // needs no allocation. The text columns follow the caller's flags, the others have fixed
      // types.
      cols = {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_RECORD_KEY, PR_RENDERING_POSITION, PR_ATTACH_METHOD,
              TextTag(PR_ATTACH_FILENAME, flags), TextTag(PR_ATTACH_LONG_FILENAME, flags),
              TextTag(PR_DISPLAY_NAME, flags), PR_ATTACH_SIZE};
    } else {
      cols = {PR_ROWID, PR_INSTANCE_KEY, PR_RECIPIENT_TYPE, TextTag(PR_DISPLAY_NAME, flags),
              TextTag(PR_ADDRTYPE, flags), TextTag(PR_EMAIL_ADDRESS, flags), TextTag(PR_SMTP_ADDRESS, flags),
              PR_ENTRYID, PR_SEARCH_KEY, PR_DISPLAY_TYPE};
    }
    // The message's code page goes along for the 8-bit texts of the sub-objects.
    auto rows = std::make_unique<SubObjectRows>(core_.Storage(), core_.Ctx(), core_.CodePage(), kind, std::move(list));
    return CreateTable(std::move(rows), cols, flags, out);
  }

  // Keeps the caller's allocator alive as long as the message; null for embedded messages.
  tv::ComPtr<IMalloc> malloc_;
  MSGCALLRELEASE* callback_ = nullptr;
  ULONG callerData_ = 0;
  tv::ComPtr<IUnknown> parent_;  // the attachment of an embedded message
};

class AttachObject final : public PropObject<AttachObject, IAttach> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<AttachObject, IAttach>(IID_IAttachment),
                                                        tv::com::Entry<AttachObject, IAttach>(IID_IMAPIProp), {}};
    return table;
  }

  AttachObject(IStorage* stg, std::shared_ptr<Context> ctx, UINT cp, IUnknown* parent, ULONG number)
      : PropObject(stg, ObjKind::Attachment, std::move(ctx), cp), parent_(parent), number_(number) {}

 protected:
  HRESULT GetPropsImpl(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
    HRESULT hr = core_.GetProps(tags, flags, count, values);
    // The attachment number is known even where the file does not store it.
    if (SUCCEEDED(hr) && tags && *values) {
      bool errors = false;
      for (ULONG i = 0; i < *count; ++i) {
        SPropValue& v = (*values)[i];
        const ULONG t = tags->aulPropTag[i];
        // The number is filled in only when the file has none and the caller asked for a type it
        // can satisfy. A stored PR_ATTACH_NUM is left alone, even if reading it gave an error.
        if (PROP_ID(t) == PROP_ID(PR_ATTACH_NUM) && PROP_TYPE(v.ulPropTag) == PT_ERROR && v.Value.err == MAPI_E_NOT_FOUND &&
            !core_.Find(PROP_ID(PR_ATTACH_NUM)) && (PROP_TYPE(t) == PT_LONG || PROP_TYPE(t) == PT_UNSPECIFIED)) {
          v.ulPropTag = PR_ATTACH_NUM;
          v.Value.ul = number_;
        }
        if (PROP_TYPE(v.ulPropTag) == PT_ERROR) errors = true;
      }
      // The result is worked out again because the replaced error may have been the only one: if
      // just the number was missing, the core's MAPI_W_ERRORS_RETURNED has to become S_OK.
      hr = errors ? MAPI_W_ERRORS_RETURNED : S_OK;
    }
    return hr;
  }
  HRESULT OpenPropertyImpl(ULONG tag, REFIID iid, ULONG options, ULONG flags, LPUNKNOWN* out) override {
    // Only the id is compared here, so the type in the caller's tag does not matter. Other
    // interfaces, streams among them, go to the base class.
    if (PROP_ID(tag) == PROP_ID(PR_ATTACH_DATA_OBJ) &&
        (IsEqualIID(iid, IID_IMessage) || IsEqualIID(iid, IID_IStorage))) {
      if ((flags & (MAPI_CREATE | MAPI_MODIFY)) && !core_.Ctx()->writable) return MAPI_E_NO_ACCESS;
      tv::ComPtr<IStorage> sub;
      HRESULT hr = core_.Storage()->OpenStorage(StreamName(PR_ATTACH_DATA_OBJ).c_str(), nullptr, SubMode(*core_.Ctx()),
                                                nullptr, 0, sub.put());
      if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : hr;
      // The caller gets the embedded storage itself and with it the reference; no message object
      // is made.
      if (IsEqualIID(iid, IID_IStorage)) {
        *out = sub.detach();
        return S_OK;
      }
      IMessage* m = nullptr;
      // The embedded message shares this tree's Context and inherits the code page. It holds this
      // attachment as its parent, which holds the message above, so the raw `root` pointer in the
      // Context stays valid even if the caller releases the outer objects first.
      hr = CreateMessageObject(sub.get(), ObjKind::Embedded, core_.Ctx(), nullptr, core_.CodePage(), nullptr, 0,
                               static_cast<IAttach*>(this), &m);
      if (FAILED(hr)) return hr;
      *out = m;
      return S_OK;
    }
    return PropObject::OpenPropertyImpl(tag, iid, options, flags, out);
  }

 private:
  tv::ComPtr<IUnknown> parent_;  // the message the attachment belongs to
  ULONG number_;
};

// Turns the number into the sub-storage name and opens that directly, without listing the
// attachments. Each call makes a new object, which keeps this message alive as its parent.
HRESULT STDMETHODCALLTYPE MessageObject::OpenAttach(ULONG num, LPCIID, ULONG flags, LPATTACH* out) {
  return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    auto& s = tv::seams::mapi();
    if (s.OpenAttach) {
      HRESULT hr = s.OpenAttach(num);
      if (hr != S_OK) return hr;
    }
    if (flags & ~(MAPI_MODIFY | MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS)) return MAPI_E_UNKNOWN_FLAGS;
    tv::ComPtr<IStorage> sub;
    HRESULT hr = core_.Storage()->OpenStorage(NumberedName(kAttachPrefix, num).c_str(), nullptr, SubMode(*core_.Ctx()),
                                              nullptr, 0, sub.put());
    // A missing sub-storage means there is no attachment with that number, so the storage code is
    // turned into the MAPI one; other failures pass unchanged.
    if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : hr;
    IAttach* a = nullptr;
    hr = CreateAttachObject(sub.get(), core_.Ctx(), core_.CodePage(), static_cast<IMessage*>(this), num, &a);
    if (FAILED(hr)) return hr;
    *out = a;
    return S_OK;
  });
}

}  // namespace

// The kind decides how the property stream is read, as a top-level and an embedded message have
// headers of different sizes. `*out` is null on each failure.
HRESULT CreateMessageObject(IStorage* stg, ObjKind kind, std::shared_ptr<Context> ctx, LPMALLOC malloc,
                            UINT inheritedCodePage, MSGCALLRELEASE* callback, ULONG callerData, IUnknown* parent,
                            IMessage** out) {
  *out = nullptr;
  // The owner is in place before Load, so each early return below releases the new object.
  auto m = tv::Adopt(new (std::nothrow) MessageObject(stg, kind, std::move(ctx), malloc, inheritedCodePage, parent));
  if (!m) return MAPI_E_NOT_ENOUGH_MEMORY;
  HRESULT hr = m->Load();  // a message that fails to load (or throws) goes with its owner
  if (FAILED(hr)) return hr;
  // The release callback belongs only to a message that came into being.
  m->SetReleaseCallback(callback, callerData);
  *out = m.detach();
  return S_OK;
}

// Follows the same order as for a message: adopt, load, then hand over. The number is passed in
// because the attachment's own properties may not contain it.
HRESULT CreateAttachObject(IStorage* stg, std::shared_ptr<Context> ctx, UINT codePage, IUnknown* parent, ULONG number,
                           IAttach** out) {
  *out = nullptr;
  auto a = tv::Adopt(new (std::nothrow) AttachObject(stg, std::move(ctx), codePage, parent, number));
  if (!a) return MAPI_E_NOT_ENOUGH_MEMORY;
  HRESULT hr = a->Load();  // an attachment that fails to load (or throws) goes with its owner
  if (FAILED(hr)) return hr;
  *out = a.detach();
  return S_OK;
}

}  // namespace tv::mapi
