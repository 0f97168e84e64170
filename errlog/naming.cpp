// Where the log lies and who writes it: the product display name, the log folder, the log path,
// the process's source name and whether the process is quiet.
#include "errlog/err_log.h"
#include "wide_text.h"

#include <cstring>
#include <memory>

#include "tv/com_owners.h"

namespace {

using errlog_detail::AppendWhole;

const WCHAR kDisplayNameKey[] = TVW("Software\\Talveridge\\Applications\\Quillmar Enterprise");
const WCHAR kBrandFolder[] = TVW("TALVERIDGE");
const WCHAR kProductFolder[] = TVW("TALVERIDGE ORV");
const WCHAR kLogSuffix[] = TVW(".vlg");
const WCHAR kAppDataVariable[] = TVW("APPDATA");
const WCHAR kNoModuleName[] = TVW("(\?\?\?-Error getting module name)");
const WCHAR kWebWorker[] = TVW("w3wp.exe");
const WCHAR* const kServerTable[] = {
    TVW("BrenlowDbServer.exe"),
    TVW("BrenlowWebServer.exe"),
    TVW("Merrowhold.exe"),
};
const WCHAR kSeparatorText[] = {kErrLogPathSeparator, 0};

// The text after the last separator of path, or path itself.
const WCHAR* FileNamePart(const WCHAR* path) {
  const WCHAR* sep = wcsrchr(path, kErrLogPathSeparator);
  return sep ? sep + 1 : path;
}

}  // namespace

bool ReadRegistryString(HKEY root, const WCHAR* subKey, const WCHAR* valueName, WString& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // 1024 bytes are offered; one more code unit stays zero, so that a value of exactly 1024
  // bytes without a terminator still ends inside the buffer.
  WCHAR buffer[1024 / sizeof(WCHAR) + 1];
  std::memset(buffer, 0, sizeof buffer);
  DWORD type = 0;
  DWORD size = 1024;
  LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return false;
  out.assign(buffer);
  return true;
}

WString GetProductDisplayName(const WCHAR* fallback) {
  WString name;
  if (ReadRegistryString(HKEY_LOCAL_MACHINE, kDisplayNameKey, TVW(""), name) && !name.empty()) return name;
  name.clear();
  if (ReadRegistryString(HKEY_CURRENT_USER, kDisplayNameKey, TVW(""), name) && !name.empty()) return name;
  return WString(fallback);
}

namespace {

// What the folder look-up found.
enum class FolderResult {
  kFormed,      // the folder (possibly under an empty base, when APPDATA is not set)
  kNoFolder,    // neither special folder can be had: no log path
  kDoesNotFit,  // there is a folder, but it (or its brand folders) does not fit the field
};

FolderResult ComposeLogFolder(WCHAR* buffer, std::size_t cap, bool createFolders = true) {
  buffer[0] = 0;
  LPITEMIDLIST items = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA, &items)) &&
      FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &items)))
    return FolderResult::kNoFolder;

  WCHAR path[MAX_PATH + 1];
  std::memset(path, 0, sizeof path);
  BOOL converted = SHGetPathFromIDListW(items, path);
  // A folder whose path is longer than MAX_PATH has a path all the same: it does not fit, and
  // is not a folder without a path (which would send the log under an empty base).
  bool tooLong = false;
  if (!converted) {
    const DWORD room = 32768;
    std::unique_ptr<WCHAR[]> longPath(new WCHAR[room]());
    tooLong = SHGetPathFromIDListEx(items, longPath.get(), room, GPFIDL_DEFAULT) != FALSE;
  }
  tv::ComPtr<IMalloc> malloc;
  if (SUCCEEDED(SHGetMalloc(malloc.put())) && malloc) malloc->Free(items);
  if (tooLong) return FolderResult::kDoesNotFit;

  if (converted) {
    if (wcslen(path) + 1 > cap) return FolderResult::kDoesNotFit;  // a base that does not fit is not cut
    wcscpy_s(buffer, cap, path);
  } else {
    std::size_t needed = 0;
    if (_wgetenv_s(&needed, buffer, cap, kAppDataVariable) != 0) {
      buffer[0] = 0;
      return FolderResult::kDoesNotFit;
    }
  }

  // base + sep + brand + sep + product + sep, all or nothing: a folder cut short would point
  // the log somewhere else than the folders created below.
  WString base(buffer);
  WString folder = base;
  folder += kSeparatorText;
  folder += kBrandFolder;
  WString brand = folder;
  folder += kSeparatorText;
  folder += kProductFolder;
  WString product = folder;
  folder += kSeparatorText;
  if (folder.size() + 1 > cap) {
    buffer[0] = 0;
    return FolderResult::kDoesNotFit;
  }
  wcscpy_s(buffer, cap, folder.c_str());

  if (!createFolders || GetFileAttributesW(buffer) != INVALID_FILE_ATTRIBUTES) return FolderResult::kFormed;
  CreateDirectoryW(brand.c_str(), nullptr);
  CreateDirectoryW(product.c_str(), nullptr);
  return FolderResult::kFormed;
}

}  // namespace

void GetLogFolder(WCHAR* buffer, int capacity) {
  if (!buffer || capacity <= 0) return;
  ComposeLogFolder(buffer, std::size_t(capacity));
}

void ErrLog::ResolveNames(const WCHAR* sourceOverride, bool createFolders) {
  utility::CSingleLock lock(&m_lock);

  if (sourceOverride) {
    wcsncpy_s(m_sourceName, kErrLogTextField, sourceOverride, _TRUNCATE);
    m_sourceBytes = LONG(2 * wcslen(m_sourceName));
  }
  if (m_named) return;

  if (m_logPath[0] == 0) {
    // No folder, or a folder or a file name that does not fit, leaves the process without a log
    // path: the log is never cut short, moved to the working directory (a bare file name would
    // land wherever the process happens to run) or written under another name.
    if (ComposeLogFolder(m_logPath, kErrLogTextField - 1, createFolders) == FolderResult::kFormed) {
      WString file = GetProductDisplayName(kErrLogFallbackName);
      file += kLogSuffix;
      if (!AppendWhole(m_logPath, kErrLogTextField, file.c_str())) m_logPath[0] = 0;
    } else {
      m_logPath[0] = 0;
    }

    if (!sourceOverride) {
      WCHAR path[kErrLogTextField];
      std::memset(path, 0, sizeof path);
      DWORD length = GetModuleFileNameW(nullptr, path, kErrLogTextField - 1);
      const WCHAR* name = kNoModuleName;
      std::unique_ptr<WCHAR[]> longPath;
      if (length >= DWORD(kErrLogTextField - 1)) {
        // The path was cut to fit: ask again with room for any path, so that the name after
        // the last separator is the real file name (and a server's name is still recognised).
        const DWORD room = 32768;
        longPath.reset(new WCHAR[room + 1]());
        length = GetModuleFileNameW(nullptr, longPath.get(), room);
        if (length > 0 && length < room) name = FileNamePart(longPath.get());
      } else if (length > 0) {
        name = FileNamePart(path);
      }
      wcsncpy_s(m_sourceName, kErrLogTextField - 1, name, _TRUNCATE);
      m_sourceBytes = LONG(2 * wcslen(m_sourceName));

      if (_wcsicmp(m_sourceName, kWebWorker) == 0) {
        m_quiet = true;
      } else {
        for (const WCHAR* server : kServerTable) {
          if (_wcsicmp(m_sourceName, server) == 0) {
            m_quiet = true;
            break;
          }
        }
      }
    }
  }
  m_named = true;
}

void ErrLog::ShowError(const WCHAR* text) {
  if (m_quiet) return;
  WString caption = GetProductDisplayName(kErrLogFallbackName);
  MessageBoxW(nullptr, text, caption.c_str(), MB_SYSTEMMODAL | MB_ICONERROR);
}
