#include "host/module_host.h"

#ifdef _WIN32
#include <filesystem>
#include <system_error>
#else
#include <sys/stat.h>

#include "tv/library.h"
#endif

#include <string_view>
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

HRESULT FromLastError(DWORD fallback) {
  DWORD e = GetLastError();
  return HRESULT_FROM_WIN32(e ? e : fallback);
}

#ifdef _WIN32
std::filesystem::path PathOf(const std::string& utf8) {
  WString w = Widen(utf8);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
}

std::string Utf8Of(const std::filesystem::path& p) {
  std::wstring w = p.wstring();
  return Narrow(WString(w.begin(), w.end()));
}
#else
// The folder part of a path as std::filesystem::path::parent_path gives it: all before the last
// file name, without the separators that end it, and "/" itself for a name in the root.
std::string_view ParentOf(std::string_view p) {
  std::size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return p.substr(0, p.empty() ? 0 : 1);
  while (end > 0 && p[end - 1] != '/') --end;
  if (end == 0) return std::string_view();
  std::size_t keep = end;
  while (keep > 1 && p[keep - 1] == '/') --keep;
  return p.substr(0, keep);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}
#endif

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

#ifndef _WIN32
std::string NormalPath(std::string_view path) {
  // The root alone, however many separators spell it, stays as it is written.
  if (path.find_first_not_of('/') == std::string_view::npos) return std::string(path);
  const bool rooted = path[0] == '/';
  // The names between separators, and whether a separator ends the path (it names a folder).
  std::vector<std::string_view> names;
  bool trailing = false;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    if (!name.empty()) {
      names.push_back(name);
      trailing = false;
    }
    if (j < path.size()) trailing = true;
    i = j + 1;
  }
  // "." goes; "NAME/.." pairs go; at the root ".." goes. What names a folder after such a
  // removal ends with a separator, unless the path ends with "..".
  std::vector<std::string_view> kept;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const bool last = k + 1 == names.size();
    if (names[k] == ".") {
      if (last) trailing = true;
    } else if (names[k] == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      if (last) trailing = true;
    } else if (names[k] == ".." && rooted && kept.empty()) {
      if (last) trailing = true;
    } else {
      kept.push_back(names[k]);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out.append(kept[k]);
  }
  if (trailing && !kept.empty() && kept.back() != "..") out += '/';
  if (out.empty()) out = ".";
  return out;
}
#endif

std::string DefaultModulePath(std::string* tried) {
  // The build tree (build/host/trelvane, build/module/), then an installed tree
  // (PREFIX/bin/trelvane, PREFIX/lib/trelvane/), then the folder of the executable.
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::path exe = PathOf(ExecutablePath());
  std::filesystem::path dir = exe.parent_path();
  const std::filesystem::path candidates[] = {dir.parent_path() / "module" / ModuleFileName(),
                                              dir.parent_path() / "lib" / "trelvane" / ModuleFileName(),
                                              dir / ModuleFileName()};
  for (const auto& c : candidates)
    if (std::filesystem::is_regular_file(c, ec)) return Utf8Of(c.lexically_normal());
  if (tried)
    *tried = Utf8Of(candidates[0].lexically_normal()) + " or " + Utf8Of(candidates[1].lexically_normal());
  return std::string();
#else
  // Plain string work (NormalPath is std::filesystem's lexically_normal) and one stat() a
  // candidate: this runs at every start of the tool.
  const std::string exe = ExecutablePath();
  const std::string_view dir = ParentOf(exe);
  const std::string_view up = ParentOf(dir);
  // Each candidate is looked at as it is spelt (a ".." after a missing folder finds nothing)
  // and named lexically normal.
  const std::string candidates[] = {Join(Join(up, "module"), ModuleFileName()),
                                    Join(Join(Join(up, "lib"), "trelvane"), ModuleFileName()),
                                    Join(dir, ModuleFileName())};
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return NormalPath(c);
  }
  if (tried) *tried = NormalPath(candidates[0]) + " or " + NormalPath(candidates[1]);
  return std::string();
#endif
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
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::path p = PathOf(path_);
  if (!p.has_parent_path()) toLoad = Utf8Of(std::filesystem::path(".") / p);
  const bool exists = std::filesystem::exists(p, ec);
#else
  if (path_.find('/') == std::string::npos) toLoad = "./" + path_;
  // The default module was found a moment ago (DefaultModulePath); a named one is looked at.
  struct stat st;
  const bool exists = choice.kind != ModuleChoice::kPath || ::stat(path_.c_str(), &st) == 0;
#endif
  if (!exists) {
    *problem = "the module file " + path_ + " does not exist";
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  WString w = Widen(toLoad);
  SetLastError(0);
  module_ = LoadLibraryW(w.c_str());
  if (!module_) {
#ifndef _WIN32
    // The loader's own words tell memory that ran out from a file that is no module.
    std::string loader = tv::LastLoaderMessage();
    std::string lower = loader;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower.find("allocate memory") != std::string::npos || lower.find("out of memory") != std::string::npos) {
      *problem = "the module file " + path_ + " could not be loaded (memory ran out)";
      return E_OUTOFMEMORY;
    }
    if (!loader.empty()) {
      *problem = "the module file " + path_ + " could not be loaded (the loader says: " + loader + ")";
      return FromLastError(ERROR_MOD_NOT_FOUND);
    }
#endif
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
