/*
 * Describes the MSG format to the host and makes a navigator for each path the host asks to open.
 * OpenNavigator creates a CMsgFile, has it open the path and hands out the reference only when
 * that succeeds. The object holds a free-threaded marshaler from FinalConstruct until
 * FinalRelease.
 */
#include "plugin/msg_format.h"

#include <new>

#include "plugin/msg_file.h"

extern "C" const IID IID_IMsgFormat = {0x567A7172, 0xDDE8, 0x48DE, {0xAB, 0x02, 0x86, 0x4C, 0xC8, 0x6E, 0xA5, 0x8B}};
extern "C" const CLSID CLSID_MsgFormat = {0x9C8F8544, 0xDACC, 0x47E1, {0xA1, 0x13, 0x10, 0xA4, 0xB6, 0x74, 0x4B, 0x6F}};

namespace {
// The same product display name the error log falls back to.
const WCHAR kFormatName[] = TVW("TALVERIDGE ORV");
const WCHAR kFormatDescription[] = TVW("File format plugin for MSG files.");
const WCHAR kFormatExtensions[] = TVW("msg");
const LONG kExtensionValue = 8;
}  // namespace

HRESULT CMsgFormat::FinalConstruct() {
  // The marshaler is aggregated under the controlling unknown, so it shares this object's
  // identity.
  return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), m_marshaler.put());
}

void CMsgFormat::FinalRelease() { m_marshaler.reset(); }

STDMETHODIMP CMsgFormat::GetInfo(BSTR* name, BSTR* description, BSTR* extensions) {
  if (!name || !description || !extensions) return E_POINTER;
  BSTR n = SysAllocString(kFormatName);
  if (!n) return E_OUTOFMEMORY;
  *name = n;
  *description = SysAllocString(kFormatDescription);
  *extensions = SysAllocString(kFormatExtensions);
  return S_OK;
}

STDMETHODIMP CMsgFormat::GetExtensionValue(BSTR, LONG* value) {
  if (!value) return E_POINTER;
  *value = kExtensionValue;
  return S_OK;
}

STDMETHODIMP CMsgFormat::OpenNavigator(BSTR path, LONG_PTR, IOrbelFileNavigator** navigator) {
  if (!navigator) return E_POINTER;
  *navigator = nullptr;
  CComObject<CMsgFile>* created = nullptr;
  // CreateInstance hands back the object with a reference count of 0, so it must be held before it
  // is used.
  HRESULT hr = CComObject<CMsgFile>::CreateInstance(&created);
  if (FAILED(hr)) return hr;
  tv::ComPtr<CComObject<CMsgFile>> file(created);  // a navigator whose open fails goes with it
  try {
    // The open works on a copy of its own; this temporary copy goes right after it.
    tv::UniqueBstr copy;
    if (path) {
      // The length comes from the BSTR itself, so an empty path stays an empty string and only a
      // null one stays null.
      copy.attach(SysAllocStringLen(path, SysStringLen(path)));
      if (!copy) return E_OUTOFMEMORY;
    }
    hr = file->mhInitialize(copy.get());
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) return hr;
  *navigator = static_cast<IOrbelFileNavigator*>(file.detach());
  return S_OK;
}
