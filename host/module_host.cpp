/*
 * Finds the module file, loads it and gets format objects from it, or leaves both steps to COM
 * when the registered class is chosen. Open must come first: it sets either registered_ or
 * module_, and the other methods work from that state. CreateFormat fetches the class object on
 * first use and keeps it in factory_, which the destructor must release before it asks the module
 * whether it can be unloaded.
 */
#include "host/module_host.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace host {

const CLSID kClsidMsgFormat = {0x9C8F8544, 0xDACC, 0x47E1, {0xA1, 0x13, 0x10, 0xA4, 0xB6, 0x74, 0x4B, 0x6F}};
const CLSID kClsidMsgFile = {0x8BA22517, 0xEAE8, 0x44C9, {0xBC, 0xC9, 0xF6, 0xEC, 0xBA, 0x2F, 0x4B, 0x47}};
const IID kIidFileFormat = {0xE582AD85, 0xDE1A, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};
const IID kIidFileNavigator = {0xE582AD87, 0xDE1A, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* PlainEntryFn)(void);

// An entry point as the function type it has; the detour through void(*)() is the conversion
// compilers accept between unrelated function pointer types.
template <typename Fn>
Fn As(FARPROC p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

// The fallback matters because HRESULT_FROM_WIN32(0) is S_OK: without it, a failed call that left
// no error code would be returned as success. Callers clear the last error beforehand, so that an
// older code is not reported either.
HRESULT FromLastError(DWORD fallback) {
  DWORD e = GetLastError();
  return HRESULT_FROM_WIN32(e ? e : fallback);
}

// On Windows a path built from a narrow string would be read in the system's code page, so the
// UTF-8 goes through UTF-16 there; elsewhere the bytes are taken as they are. Utf8Of goes the
// other way.
std::filesystem::path PathOf(const std::string& utf8) {
#ifdef _WIN32
  WString w = Widen(utf8);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string Utf8Of(const std::filesystem::path& p) {
#ifdef _WIN32
  std::wstring w = p.wstring();
  return Narrow(WString(w.begin(), w.end()));
#else
  return p.string();
#endif
}

// GetModuleFileNameW cuts a path that does not fit and returns the buffer size, so a result that
// reaches the last element is not trusted and the buffer doubles: 261, 522, 1044 and so on. A path
// that still does not fit at 33408 gives an empty string, as a failed call does.
std::string ExecutablePath() {
  std::vector<WCHAR> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size() - 1) return Narrow(buf.data(), n);
    if (buf.size() > 32768) return std::string();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

const char* ModuleFileName() {
#ifdef _WIN32
  return "Trelvane.dll";
#else
  return "Trelvane.so";
#endif
}

std::string DefaultModulePath(std::string* tried) {
  std::error_code ec;
  std::filesystem::path exe = PathOf(ExecutablePath());
  std::filesystem::path dir = exe.parent_path();
  // The build tree (build/host/trelvane, build/module/), then an installed tree
  // (PREFIX/bin/trelvane, PREFIX/lib/trelvane/), then the folder of the executable.
  const std::filesystem::path candidates[] = {dir.parent_path() / "module" / ModuleFileName(),
                                              dir.parent_path() / "lib" / "trelvane" / ModuleFileName(),
                                              dir / ModuleFileName()};
  // The first regular file wins. For /opt/x/bin/trelvane the order is /opt/x/module,
  // /opt/x/lib/trelvane, /opt/x/bin. The error_code overload makes a candidate that cannot be
  // examined count as absent instead of throwing.
  for (const auto& c : candidates)
    if (std::filesystem::is_regular_file(c, ec)) return Utf8Of(c.lexically_normal());
  if (tried)
    *tried = Utf8Of(candidates[0].lexically_normal()) + " or " + Utf8Of(candidates[1].lexically_normal());
  return std::string();
}

ModuleSession::ModuleSession() {
  // The navigator is apartment-bound; the tool is one single-threaded apartment.
  comInitialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

ModuleSession::~ModuleSession() {
  factory_.reset();  // before the module is asked whether it can go
  if (module_) {
    // Free the module only when it says nothing of it is alive any more, as COM does.
    FARPROC fn = GetProcAddress(module_, "DllCanUnloadNow");
    // A module without this export is freed as well; an answer other than S_OK leaves it loaded,
    // since its code may still be in use.
    if (!fn || As<PlainEntryFn>(fn)() == S_OK) FreeLibrary(module_);
    module_ = nullptr;
  }
  // COM goes last, after the class object is released and the module has been dealt with.
  if (comInitialized_) CoUninitialize();
}

HRESULT ModuleSession::Open(const ModuleChoice& choice, std::string* problem) {
  if (choice.kind == ModuleChoice::kRegistered) {
    // Nothing is looked up yet, so a class that is not registered shows only when CreateFormat
    // calls COM.
    registered_ = true;
    path_ = "(registered class)";
    return S_OK;
  }
  if (choice.kind == ModuleChoice::kPath) {
    path_ = choice.path;
  } else {
    std::string tried;
    path_ = DefaultModulePath(&tried);
    if (path_.empty()) {
      *problem = "the module was not found at " + tried +
                 " (build it with scripts/trelvane, or name it with --module PATH)";
      return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
  }
  // A bare file name would make the loader search its library path; a host loads the file it
  // was given.
  std::string toLoad = path_;
  std::error_code ec;
  std::filesystem::path p = PathOf(path_);
  // "Trelvane.so" becomes "./Trelvane.so" for the loader, while path_ keeps the name as given for
  // the messages.
  if (!p.has_parent_path()) toLoad = Utf8Of(std::filesystem::path(".") / p);
  // Checked before loading so that a missing file and a file the loader refuses get different
  // messages.
  if (!std::filesystem::exists(p, ec)) {
    *problem = "the module file " + path_ + " does not exist";
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  WString w = Widen(toLoad);
  SetLastError(0);
  module_ = LoadLibraryW(w.c_str());
  if (!module_) {
    *problem = "the module file " + path_ + " could not be loaded (it is not a module for this system)";
    return FromLastError(ERROR_MOD_NOT_FOUND);
  }
  return S_OK;
}

// Needs the module that Open loaded; the registered choice leaves module_ null. The pointer has no
// real type yet, so the caller must convert it with As to the signature of that very export.
HRESULT ModuleSession::Export(const char* name, FARPROC* fn, std::string* problem) {
  SetLastError(0);
  *fn = GetProcAddress(module_, name);
  if (!*fn) {
    *problem = "the module " + path_ + " does not export " + name;
    return FromLastError(ERROR_PROC_NOT_FOUND);
  }
  return S_OK;
}

HRESULT ModuleSession::CreateFormat(IOrbelFileFormat** format, std::string* problem) {
  *format = nullptr;
  if (registered_) {
    HRESULT hr = CoCreateInstance(kClsidMsgFormat, nullptr, CLSCTX_INPROC_SERVER, kIidFileFormat,
                                  reinterpret_cast<void**>(format));
    if (FAILED(hr)) *problem = "COM could not create the registered format object";
    return hr;
  }
  // The class object is fetched once and serves later calls. It stays empty after a failure, so
  // the next call tries again.
  if (!factory_) {
    FARPROC fn = nullptr;
    HRESULT hr = Export("DllGetClassObject", &fn, problem);
    if (FAILED(hr)) return hr;
    hr = As<GetClassObjectFn>(fn)(kClsidMsgFormat, IID_IClassFactory, factory_.put_void());
    if (FAILED(hr) || !factory_) {
      (void)factory_.detach();  // a failed call may leave anything in its [out] argument
      *problem = "the module gave no class object for MsgFormat";
      // A success code without an object is turned into E_UNEXPECTED, so callers need to test only
      // the HRESULT.
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
  }
  HRESULT hr = factory_->CreateInstance(nullptr, kIidFileFormat, reinterpret_cast<void**>(format));
  // The pointer is cleared on failure so that the caller never releases something left behind by a
  // failed call. On success the caller owns the reference and must release it before the session
  // ends.
  if (FAILED(hr) || !*format) {
    *format = nullptr;
    *problem = "the class object could not create a format object";
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  return S_OK;
}

// Calls the export in the loaded module, so the module does the registering itself; its own
// HRESULT is returned unchanged, and `problem` only adds the sentence for the user.
HRESULT ModuleSession::RegisterServer(std::string* problem) {
  FARPROC fn = nullptr;
  HRESULT hr = Export("DllRegisterServer", &fn, problem);
  if (FAILED(hr)) return hr;
  hr = As<PlainEntryFn>(fn)();
  if (FAILED(hr)) *problem = "the module's registration failed";
  return hr;
}

HRESULT ModuleSession::UnregisterServer(std::string* problem) {
  FARPROC fn = nullptr;
  HRESULT hr = Export("DllUnregisterServer", &fn, problem);
  if (FAILED(hr)) return hr;
  hr = As<PlainEntryFn>(fn)();
  if (FAILED(hr)) *problem = "the module's unregistration failed";
  return hr;
}

}  // namespace host
