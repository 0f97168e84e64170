// CMsgFormat, the format object: the object a host creates first. It names the plug-in and the
// file extension it serves and opens one message file at a time as a navigator (CMsgFile).
//
// It keeps no state of its own apart from its reference count and m_marshaler, the inner
// unknown of the free-threaded marshaler that it aggregates: it remembers no path and holds no
// reference to the navigators it makes, so releasing it leaves them working. Its counts change
// atomically and its operations take no lock, so any thread may call it at any time.
#pragma once
#include "win32.h"

#include "plugin/com_framework.h"
#include "plugin/host_interfaces.h"

// {567A7172-DDE8-48DE-AB02-864CC86EA58B}: the format object's own interface; no operations.
extern "C" const IID IID_IMsgFormat;
// {9C8F8544-DACC-47E1-A113-10A4B6744B6F}: the class MsgFormat.
extern "C" const CLSID CLSID_MsgFormat;

interface IMsgFormat : public IUnknown {};

class CMsgFormat : public CComObjectRootEx<CComMultiThreadModel>, public IMsgFormat, public CFileFormatBase {
 public:
  DECLARE_AGGREGATABLE(CMsgFormat)
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  BEGIN_COM_MAP(CMsgFormat)
  COM_INTERFACE_ENTRY(IMsgFormat)
  COM_INTERFACE_ENTRY(IOrbelFileFormat)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_marshaler)
  END_COM_MAP()

  CMsgFormat() = default;
  CMsgFormat(const CMsgFormat&) = delete;
  CMsgFormat& operator=(const CMsgFormat&) = delete;

  // Creates the free-threaded marshaler with the object's controlling unknown (the outer object
  // when aggregated); its failure is the creation's failure.
  HRESULT FinalConstruct();
  // Releases the marshaler.
  void FinalRelease();

  // "TALVERIDGE ORV", "File format plugin for MSG files." and "msg", as new strings the caller
  // frees. E_POINTER when any out pointer is null (nothing written); E_OUTOFMEMORY when the first
  // string can't be had (nothing written); a later string that can't be had is stored null.
  STDMETHOD(GetInfo)(BSTR* name, BSTR* description, BSTR* extensions) override;
  // 8 for every extension; E_POINTER for a null `value`.
  STDMETHOD(GetExtensionValue)(BSTR extension, LONG* value) override;
  // A new navigator opened on `path`, holding one reference for the caller. E_POINTER for a null
  // `navigator`; E_OUTOFMEMORY; or the open's failure unchanged. *navigator is null on every
  // failure and no navigator is left alive.
  STDMETHOD(OpenNavigator)(BSTR path, LONG_PTR unused2, IOrbelFileNavigator** navigator) override;

 protected:
  tv::ComPtr<IUnknown> m_marshaler;  // the aggregated free-threaded marshaler's inner unknown
};
