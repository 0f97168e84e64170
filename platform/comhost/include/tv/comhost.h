// The COM services around an in-process server, declared for POSIX with the Windows names and
// signatures:
//
// * the free-threaded marshaler (CoCreateFreeThreadedMarshaler, IMarshal);
// * the RPC run-time's proxy/stub support for a server that carries its own marshaling code
//   (NdrDllGetClassObject, NdrDllCanUnloadNow, NdrDllRegisterProxy, NdrDllUnregisterProxy,
//   with the proxy file list and factory state they take, declared minimally as our own);
// * the client side of COM for in-process servers: CoGetClassObject and CoCreateInstance find
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, load the library it names (LoadLibraryW,
//   i.e. dlopen) and call its DllGetClassObject; CoFreeUnusedLibraries asks each library loaded
//   this way DllCanUnloadNow and unloads those that answer S_OK;
// * type libraries: LoadTypeLib, RegisterTypeLib and UnRegisterTypeLib, with a minimal ITypeLib.
//
// Type libraries on POSIX. A type library is kept as the text of its interface definition (the
// subset of the interface definition language that names a library, its coclasses and its
// interfaces with their uuid, version and helpstring attributes). LoadTypeLib accepts a file that
// holds that text directly, or an ELF shared object or executable with the text in a section
// named ".tvtypelib" (the module embeds its library there at build time, see
// tv::kTypeLibSection). RegisterTypeLib writes the entries Windows writes for a library:
//   HKCR\TypeLib\{libid}\<major>.<minor>            default: the library's help string
//   HKCR\TypeLib\{libid}\<major>.<minor>\<lcid>\win32 default: the library file's path
//   HKCR\TypeLib\{libid}\<major>.<minor>\FLAGS      default: the library flags in decimal
//   HKCR\TypeLib\{libid}\<major>.<minor>\HELPDIR    default: the help folder, only if one is given
// (<lcid> in hexadecimal, "0" for a library without locale). Interfaces that are neither dual
// nor marked for automation are not registered under HKCR\Interface by it, as on Windows.
#pragma once
#include <string>

#include "tv/base.h"
#include "tv/kernel.h"
#include "tv/oleauto.h"

interface IStream;
interface ITypeInfo;
interface ITypeComp;
interface IRpcProxyBuffer;
interface IRpcStubBuffer;

extern "C" const IID IID_IPSFactoryBuffer;  // {D5F569D0-593B-101A-B569-08002B2DBF7A}
extern "C" const IID IID_ITypeLib;          // {00020402-0000-0000-C000-000000000046}

// ---- the free-threaded marshaler -------------------------------------------------------------
// The methods in the Windows order. Calls never cross apartments on POSIX, so the marshaler's
// only work is to be found: an object that aggregates it answers IMarshal, which tells COM that
// its interface pointers may be used from any thread as they are.
interface IMarshal : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext,
                                                      void* pvDestContext, DWORD mshlflags, CLSID* pCid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext,
                                                      void* pvDestContext, DWORD mshlflags, DWORD* pSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                                     void* pvDestContext, DWORD mshlflags) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) = 0;
  virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD dwReserved) = 0;
};
typedef IMarshal* LPMARSHAL;

// The class id that GetUnmarshalClass names for the free-threaded marshaler.
extern "C" const CLSID CLSID_InProcFreeMarshaler;  // {0000033A-0000-0000-C000-000000000046}

// Creates a free-threaded marshaler aggregated into `punkOuter` and stores its inner
// (non-delegating) unknown in *ppunkMarshal. The marshaler takes no reference on the outer
// object; its IMarshal passes AddRef, Release and QueryInterface on to it. E_POINTER for a null
// *ppunkMarshal place, E_OUTOFMEMORY when memory can't be had.
STDAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal);

// ---- proxy/stub support ------------------------------------------------------------------------
// The part of MIDL's proxy file description that registration and the factory read: per
// interface its identifier and its number of methods (the IUnknown three included), and its
// name.
typedef struct tagCInterfaceStubHeader {
  const IID* piid;
  const void* pServerInfo;
  ULONG DispatchTableCount;
  const void* pDispatchTable;
} CInterfaceStubHeader;
typedef struct tagCInterfaceStubVtbl {
  CInterfaceStubHeader header;
} CInterfaceStubVtbl;
typedef const CInterfaceStubVtbl* PCInterfaceStubVtblList;
typedef const char* PCInterfaceName;
typedef struct tagProxyFileInfo {
  const void* const* pProxyVtblList;
  const PCInterfaceStubVtblList* pStubVtblList;
  const PCInterfaceName* pNamesArray;
  const IID** pDelegatedIIDs;
  const void* pIIDLookupRtn;
  unsigned short TableSize;
  unsigned short TableVersion;
} ProxyFileInfo;
typedef ProxyFileInfo ExtendedProxyFileInfo;

// The proxy/stub part's factory state, one per server: the number of references to its
// factory that clients hold, and the proxy file list it serves. Zero-initialised storage is its
// starting state.
typedef struct tagCStdPSFactoryBuffer {
  const void* lpVtbl;
  LONG RefCount;
  const ProxyFileInfo** pProxyFileList;
  LONG Filler1;
} CStdPSFactoryBuffer;

interface IPSFactoryBuffer : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy,
                                                void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateStub(REFIID riid, IUnknown* pUnkServer, IRpcStubBuffer** ppStub) = 0;
};

// The class object of the proxy/stub class: S_OK with the factory for *pclsid (answering
// IUnknown and IPSFactoryBuffer), CLASS_E_CLASSNOTAVAILABLE for every other class id. A
// factory that clients hold counts in pPSFactoryBuffer->RefCount. Calls never cross apartments
// on POSIX, so the factory's CreateProxy and CreateStub answer E_NOTIMPL.
STDAPI NdrDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv, const ProxyFileInfo** pProxyFileList,
                            const CLSID* pclsid, CStdPSFactoryBuffer* pPSFactoryBuffer);
// S_OK while no client holds the factory, else S_FALSE.
STDAPI NdrDllCanUnloadNow(CStdPSFactoryBuffer* pPSFactoryBuffer);
// For each interface of the list: HKCR\Interface\{iid} (default: its name) with NumMethods and
// ProxyStubClsid32 (default: {*pclsid}); and HKCR\CLSID\{*pclsid} "PSFactoryBuffer" with
// InprocServer32 (the module's path, ThreadingModel "Both"). A failure removes what this call
// created and answers the registry error as an HRESULT.
STDAPI NdrDllRegisterProxy(HMODULE hDll, const ProxyFileInfo** pProxyFileList, const CLSID* pclsid);
// Removes what NdrDllRegisterProxy wrote: the interface keys whose ProxyStubClsid32 names
// *pclsid, and the proxy/stub class key. Keys that are missing are no error.
STDAPI NdrDllUnregisterProxy(HMODULE hDll, const ProxyFileInfo** pProxyFileList, const CLSID* pclsid);

// ---- the client side: in-process servers -------------------------------------------------------
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef struct _COSERVERINFO COSERVERINFO;

// Finds the server's library through the registry, loads it once per process (later requests
// reuse it) and asks its DllGetClassObject. REGDB_E_CLASSNOTREG when the class or its
// InprocServer32 path isn't registered or no in-process context is asked for, CO_E_DLLNOTFOUND
// when the library can't be loaded, CO_E_ERRORINDLL when it exports no DllGetClassObject;
// otherwise the server's answer.
STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv);
// CoGetClassObject for IClassFactory, then CreateInstance(pUnkOuter, riid, ppv).
STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// Asks every library loaded by CoGetClassObject DllCanUnloadNow and unloads each that answers
// S_OK (its unload handling runs then).
STDAPI_(void) CoFreeUnusedLibraries(void);

// ---- type libraries ----------------------------------------------------------------------------
typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;
typedef enum tagLIBFLAGS {
  LIBFLAG_FRESTRICTED = 0x1,
  LIBFLAG_FCONTROL = 0x2,
  LIBFLAG_FHIDDEN = 0x4,
  LIBFLAG_FHASDISKIMAGE = 0x8
} LIBFLAGS;
typedef enum tagTYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD,
  TKIND_MODULE,
  TKIND_INTERFACE,
  TKIND_DISPATCH,
  TKIND_COCLASS,
  TKIND_ALIAS,
  TKIND_UNION,
  TKIND_MAX
} TYPEKIND;
typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

// The methods in the Windows order. This library serves its attributes, its entries' kinds and
// identifiers and their documentation; GetTypeInfo, GetTypeInfoOfGuid, GetTypeComp, IsName and
// FindName answer E_NOTIMPL (nothing on POSIX needs the entries' type descriptions).
interface ITypeLib : public IUnknown {
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) = 0;
  // index -1 is the library itself. Any out pointer may be null.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo,
                                             LONG* rgMemId, USHORT* pcFound) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;
};
typedef ITypeLib* LPTYPELIB;

#ifndef TYPE_E_ELEMENTNOTFOUND
#define TYPE_E_ELEMENTNOTFOUND _HRESULT_TYPEDEF_(0x8002802BL)
#endif
#ifndef TYPE_E_INVDATAREAD
#define TYPE_E_INVDATAREAD _HRESULT_TYPEDEF_(0x80028018L)
#endif
#ifndef TYPE_E_UNSUPFORMAT
#define TYPE_E_UNSUPFORMAT _HRESULT_TYPEDEF_(0x80028019L)
#endif
#ifndef DISP_E_EXCEPTION
#define DISP_E_EXCEPTION _HRESULT_TYPEDEF_(0x80020009L)
#endif

// TYPE_E_CANTLOADLIBRARY when the file can't be read or holds no library, TYPE_E_INVDATAREAD when
// the library text is malformed.
STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// Writes the entries above; TYPE_E_REGISTRYACCESS when a registry write fails.
STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes the <lcid>\win32 entry of that version and, once nothing else is left under them, the
// locale key, the version key (with FLAGS and HELPDIR) and the library key.
// TYPE_E_REGISTRYACCESS when that version isn't registered.
STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

namespace tv {
// The ELF section in which a module keeps the text of its type library.
inline constexpr const char* kTypeLibSection = ".tvtypelib";
namespace comhost {
// LoadTypeLib's parser alone (for fuzzing): true when `text` describes a library.
bool ParseTypeLibText(const std::string& text);
}  // namespace comhost
}  // namespace tv
