// The navigator: construction, destruction, the host's read, write and save operations, and
// its log entries. The open (mhInitialize) and the body read (mbGetBodyProperty) pass on to
// msgstore/ (OpenMessageFile, ReadMessageBody), beside the store they fill and read; their
// failures come back here to be logged under the navigator's names.
#include "plugin/msg_file.h"

#include <new>

#include "errlog/err_log.h"
#include "msgstore/conversions.h"
#include "tv/zero_unit.h"
#include "record_addressing.h"

#ifndef MAPI_NO_COINIT
#define MAPI_NO_COINIT ((ULONG)0x00000008)
#endif

extern "C" const IID IID_IMsgFile = {0xCAA138E5, 0x71DF, 0x4C5C, {0xAD, 0x03, 0x44, 0x20, 0x8B, 0xF9, 0x87, 0x51}};
extern "C" const CLSID CLSID_MsgFile = {0x8BA22517, 0xEAE8, 0x44C9, {0xBC, 0xC9, 0xF6, 0xEC, 0xBA, 0x2F, 0x4B, 0x47}};

namespace trelvane {

void LogNavigatorFailure(const WCHAR* function, HRESULT code, LONG level, const WCHAR* message) noexcept {
  try {
    ErrLogEntry entry = {};
    GetLocalTime(&entry.Time);
    entry.Code = code;
    entry.Level = level;
    theErrLog.WriteEntry(&entry, function, message, nullptr);
  } catch (...) {
    // A log entry that cannot be written for want of memory is lost, as one the disk refuses.
  }
}

}  // namespace trelvane

namespace {

// The open's and the body read's failures, logged as the navigator's own.
void LogOpenFailure(HRESULT code, const WCHAR* message) noexcept {
  trelvane::LogNavigatorFailure(TVW("CMsgFile::mhInitialize"), code, kNavigatorLogLevel, message);
}
void LogBodyFailure(HRESULT code, const WCHAR* message) noexcept {
  trelvane::LogNavigatorFailure(TVW("CMsgFile::mbGetBodyProperty"), code, kBodyLogLevel, message);
}

// Host dates carry whole seconds, and a stored time that has no date reads as 0.0. A time that
// the host read and writes back unchanged would so lose its fraction of a second (or its value).
// When the new value is exactly what writing back the value read would store, the stored value
// is kept instead, so that a time read and written back unchanged is stored unchanged.
void KeepUnchangedTime(const TagFinder& store, ULONG tag, _SPropValue_t& value) {
  if (PROP_TYPE(value.ulPropTag) != PT_SYSTIME) return;
  _SPropValue_t current;
  if (!store.GetProp(tag, current) || PROP_TYPE(current.ulPropTag) != PT_SYSTIME) return;
  tv::UniqueVariant read;
  if (!PropToVariant(current, read.get())) return;
  _SPropValue_t readBack;
  if (!VariantToProp(*read.get(), readBack, value.ulPropTag)) return;
  if (readBack.Value.ft.dwLowDateTime == value.Value.ft.dwLowDateTime &&
      readBack.Value.ft.dwHighDateTime == value.Value.ft.dwHighDateTime)
    value.Value.ft = current.Value.ft;
}

// The property types of the messaging interface, single and multi-valued.
bool IsPropertyType(ULONG type) {
  switch (type & ~ULONG(MV_FLAG)) {
    case PT_I2: case PT_LONG: case PT_R4: case PT_DOUBLE: case PT_CURRENCY: case PT_APPTIME:
    case PT_I8: case PT_SYSTIME: case PT_STRING8: case PT_UNICODE: case PT_CLSID: case PT_BINARY:
      return true;
    case PT_ERROR: case PT_BOOLEAN: case PT_OBJECT: case PT_NULL:
      return (type & MV_FLAG) == 0;
    default:
      return false;
  }
}

}  // namespace

CMsgFile::CMsgFile() {
  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) {
    MAPIINIT_0 init = {MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
    hr = MAPIInitialize(&init);
    if (FAILED(hr)) {
      trelvane::LogNavigatorFailure(TVW("CMsgFile::CMsgFile"), hr, kNavigatorLogLevel,
                                    TVW("MAPIInitialize with MAPI_NO_COINIT and MAPI_MULTITHREAD_NOTIFICATIONS failed."));
    }
  }
  // The instance wrapper (CComObject / CComAggObject) takes the module lock count after this.
}

CMsgFile::~CMsgFile() {
  // The instance wrapper has already given back its unit of the module lock count.
  m_message.reset();  // closes the message file
  m_fetchedProps.reset();
  // Balanced with the construction even when both initialisation attempts failed.
  MAPIUninitialize();
  // m_tagFinder then goes with its pending changes (nothing is saved), then m_path.
}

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

  m_path.reset();
  if (path) {
    const std::size_t units = tv::TerminatedUnits(path);
    m_path.attach(units < 0x80000000u ? SysAllocStringLen(path, UINT(units)) : SysAllocString(path));
    if (!m_path) return E_OUTOFMEMORY;
  }
  return OpenMessageFile(path ? m_path.c_str() : nullptr, m_message, m_fetchedProps, m_tagFinder, LogOpenFailure);
}

bool CMsgFile::mbGetBodyProperty(VARIANT* variant) {
  return ReadMessageBody(m_message.get(), m_path.c_str(), variant, LogBodyFailure);
}

STDMETHODIMP CMsgFile::GetValues(LONG_PTR, LONG stopAtFirst, LONG_PTR, LONG count, VariableRecord* records) {
  if (!records) return E_POINTER;
  // The times of one request are made local with one offset: the one in force at its first.
  LocalTimeShift shift;
  try {
    for (LONG i = 0; i < count; ++i) {
      VariableRecord& record = records[i];
      ULONG tag = 0;
      if (!trelvane::ResolveRecordTag(record, &tag, nullptr)) continue;

      if (tag == PR_BODY_W) {
        // Read from the message itself on every request; never ends the call.
        record.handled = mbGetBodyProperty(&record.value) ? 1 : 0;
        continue;
      }

      // Converted from the store's own value: a copy of it would convert the same.
      const SPropValue* value = m_tagFinder.FindValue(tag);
      if (!value) {
        record.handled = 0;
        continue;
      }
      record.handled = 1;
      // No host equivalent, or no memory for the text: the request ends here.
      if (!PropToVariant(*value, &record.value, &shift)) return E_OUTOFMEMORY;
      if (stopAtFirst) return S_OK;
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP CMsgFile::SetValues(LONG_PTR, LONG stopAtFirst, LONG_PTR, LONG count, VariableRecord* records,
                                 LONG_PTR) {
  if (!records) return E_POINTER;
  try {
    for (LONG i = 0; i < count; ++i) {
      VariableRecord& record = records[i];
      ULONG tag = 0;
      BYTE readOnly = 0;
      if (!trelvane::ResolveRecordTag(record, &tag, &readOnly)) continue;
      if (readOnly) continue;  // the row ATTACHMENTS

      // Work on a copy: the record's own value is never changed.
      tv::UniqueVariant copy;
      HRESULT hr = copy.copy_from(record.value);
      if (hr == E_OUTOFMEMORY) return E_OUTOFMEMORY;
      // A value that cannot be copied for any other reason stays empty and is refused below.
      // The value must fit the property it will replace, whatever type the host's tag named.
      _SPropValue_t property;
      const bool converted = VariantToProp(*copy.get(), property, WriteTarget(tag));
      copy.reset();
      if (!converted) {
        record.handled = 0;
        continue;
      }
      KeepUnchangedTime(m_tagFinder, tag, property);
      const bool accepted = m_tagFinder.SetProp(property);
      record.handled = accepted ? 1 : 0;
      if (accepted) {
        m_dirty = true;
        if (stopAtFirst) return S_OK;
      }
    }
  } catch (...) {
    // Memory ran out while a value was copied or stored; the records before keep their outcome.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

ULONG CMsgFile::WriteTarget(ULONG tag) const {
  const SPropValue* entry = m_tagFinder.FindValue(tag);  // a write the store refuses makes no entries
  if (!entry) return tag;  // the store refuses it: no such property
  const ULONG held = entry->ulPropTag;
  if (PROP_TYPE(held) != PT_ERROR || !m_message) return held;
  // A value the open could not fetch (one too large, say): the message knows its stored type.
  tv::UniqueMapiBuffer<SPropTagArray> list;
  ULONG stored = held;
  if (SUCCEEDED(m_message->GetPropList(MAPI_UNICODE, list.put())) && list) {
    for (ULONG i = 0; i < list->cValues; ++i) {
      if (PROP_ID(list->aulPropTag[i]) == PROP_ID(held)) {
        stored = list->aulPropTag[i];
        break;
      }
    }
  }
  // A damaged file may store a type that is none at all: no value can be judged against it, so
  // the host's tag decides, and the write gives the property a type again.
  if (!IsPropertyType(PROP_TYPE(stored))) return tag;
  return stored;
}

STDMETHODIMP CMsgFile::Save() {
  if (!m_dirty) return S_OK;
  if (!m_message) return E_UNEXPECTED;  // a value is only accepted by an opened message's store
  try {
    // Every property changed since the open, in the order the open fetched them.
    for (const Tag& entry : m_tagFinder) {
      if (!entry.m_changed) continue;
      _SPropValue_t value(entry.m_value);
      value.dwAlignPad = 0;
      HRESULT hr = m_message->SetProps(1, static_cast<SPropValue*>(&value), nullptr);
      if (FAILED(hr)) return hr;  // still dirty; the next Save starts again from the first
    }
    HRESULT hr = m_message->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  m_dirty = false;
  return S_OK;
}
