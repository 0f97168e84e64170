// The registry API over the hive files (see tv/registry.h for the storage rules).
//
// Each process keeps the parsed tree of each hive file together with an open descriptor of the
// file version it parsed. Before every operation the path is checked with stat: when the file
// at the path is no longer the one parsed (another inode, size or modification time), it is read
// again. The held descriptor keeps the parsed version's inode alive, so a newer file can never
// be mistaken for it through inode reuse.
//
// A change runs under an exclusive lock on "<hive file>.lock" (flock, shared by all processes of
// the user) and under the process's registry mutex: it re-reads the file if it changed, applies
// itself to that newest tree, writes the whole tree to a temporary file in the same folder and
// renames it over the hive file. Readers never see a half-written file, and no change made by
// another process between two of ours can be lost.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "reg_tree.h"
#include "tv/registry.h"
#include "tv/seams/registry.h"
#include "tv/utf.h"

namespace tv::seams {
RegistrySeams& registry() {
  static RegistrySeams s;
  return s;
}
}  // namespace tv::seams

namespace {

using tv::reg::Hive;
using tv::reg::Key;
using tv::reg::Value;

struct Handle {
  Hive hive;
  std::vector<std::u16string> path;  // names as stored, from the hive's root
  REGSAM sam;
};

struct HiveFile {
  Key root;
  int fd = -1;  // the parsed version of the file, or -1 when none was parsed
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  mode_t mode = 0600;  // permission bits of the parsed file, kept by a rewrite
  bool loaded = false;  // root reflects the file (or its absence)
  // Every line of the file was understood. A file that was not is read as far as it goes but
  // never written back: the rewrite would drop the lines that were not understood.
  bool whole = true;
};

std::mutex g_mutex;

// The parsed hive files and the open key handles of this copy of the layer. They are plain
// static objects, not leaked ones, so that a shared library holding this layer gives back its
// memory and descriptors when it is unloaded.
struct HiveFiles : std::map<std::string, HiveFile> {
  ~HiveFiles() {
    for (auto& [path, f] : *this)
      if (f.fd >= 0) ::close(f.fd);
  }
};
struct OpenHandles : std::unordered_set<Handle*> {
  ~OpenHandles() {
    for (Handle* h : *this) delete h;
  }
};
std::map<std::string, HiveFile>& Files() {
  static HiveFiles f;
  return f;
}
std::unordered_set<Handle*>& Handles() {
  static OpenHandles h;
  return h;
}

std::string RegistryDir() {
  if (const char* d = std::getenv("TRELVANE_REGISTRY_DIR"); d && *d) return d;
  // The base-directory convention: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x) + "/trelvane/registry";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/trelvane/registry";
  return {};
}

std::string HivePath(Hive h) {
  std::string dir = RegistryDir();
  if (dir.empty()) return {};
  return dir + (h == Hive::Machine ? "/machine.reg" : "/user.reg");
}

bool MakeDirs(const std::string& dir) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Forget(HiveFile& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
  f.root = Key{};
  f.loaded = false;
  f.whole = true;
  f.mode = 0600;
}

void Remember(HiveFile& f, int fd, const struct stat& st) {
  if (f.fd >= 0 && f.fd != fd) ::close(f.fd);
  f.fd = fd;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  f.mode = st.st_mode & 07777;
  f.loaded = true;
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, std::size_t(n));
  }
}

// Brings the cached tree of the hive file at path up to date. Caller holds g_mutex.
LSTATUS Refresh(const std::string& path, HiveFile& f, Hive hive) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return ERROR_CANTREAD;
    if (f.fd >= 0 || !f.loaded) {
      Forget(f);
      f.loaded = true;
    }
    return ERROR_SUCCESS;
  }
  // A hive is a regular file. Anything else at its path (a FIFO, whose open would wait for a
  // writer that never comes; a device; a folder) is unreadable, and is never replaced by a save.
  if (!S_ISREG(st.st_mode)) return ERROR_CANTREAD;
  if (f.loaded && f.fd >= 0 && st.st_dev == f.dev && st.st_ino == f.ino && st.st_size == f.size &&
      st.st_mtim.tv_sec == f.mtime.tv_sec && st.st_mtim.tv_nsec == f.mtime.tv_nsec)
    return ERROR_SUCCESS;
  // O_NONBLOCK: a FIFO put there since the look above opens at once instead of waiting, and is
  // refused by the check of the open file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Refresh(path, f, hive) : ERROR_CANTREAD;
  std::string bytes;
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || !ReadAll(fd, bytes)) {
    ::close(fd);
    return ERROR_CANTREAD;
  }
  Forget(f);
  f.whole = tv::reg::Parse(bytes, f.root, hive).whole;
  Remember(f, fd, fst);
  return ERROR_SUCCESS;
}

// Writes the tree as the new hive file: temporary file, then rename. Caller holds the lock file.
// The temporary file is created under a fresh name that no other file has (O_EXCL, so a link
// planted under a predictable name is never followed), readable by its owner only until it takes
// the permission bits of the file it replaces.
LSTATUS Persist(const std::string& path, HiveFile& f, Hive hive) {
  std::string bytes = tv::reg::Serialize(f.root, hive, std::size_t(f.size));
  const std::string suffix = ".tmp";
  std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".XXXXXX" + suffix;
  int fd = ::mkostemps(tmp.data(), int(suffix.size()), O_CLOEXEC);
  if (fd < 0) return ERROR_CANTWRITE;
  const bool existed = f.fd >= 0;
  if (existed && ::fchmod(fd, f.mode) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ERROR_CANTWRITE;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return ERROR_CANTWRITE;
    }
    done += std::size_t(n);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ERROR_CANTWRITE;
  }
  Remember(f, fd, st);
  return ERROR_SUCCESS;
}

bool IsPredefined(HKEY h) {
  return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT;
}

const std::vector<std::u16string>& ClassesPath() {
  static const std::vector<std::u16string> p{u"Software", u"Classes"};
  return p;
}

// Copies what a handle stands for. Caller holds g_mutex.
bool Resolve(HKEY h, Handle& out) {
  if (h == HKEY_LOCAL_MACHINE) { out = {Hive::Machine, {}, KEY_ALL_ACCESS}; return true; }
  if (h == HKEY_CURRENT_USER) { out = {Hive::User, {}, KEY_ALL_ACCESS}; return true; }
  if (h == HKEY_CLASSES_ROOT) { out = {Hive::Machine, ClassesPath(), KEY_ALL_ACCESS}; return true; }
  auto* p = reinterpret_cast<Handle*>(h);
  if (!Handles().count(p)) return false;
  out = *p;
  return true;
}

bool Allowed(REGSAM sam, DWORD need) { return (sam & MAXIMUM_ALLOWED) || (sam & need) == need; }

// Names with line breaks have no written form in the registry editor's format.
bool Writable(const std::u16string& name) {
  return name.find(u'\n') == std::u16string::npos && name.find(u'\r') == std::u16string::npos;
}

// Splits "a\b\c" into names; empty parts (doubled or trailing separators) are skipped.
LSTATUS SplitPath(LPCWSTR sub, std::vector<std::u16string>& out) {
  if (!sub) return ERROR_SUCCESS;
  std::u16string cur;
  for (const WCHAR* p = sub;; ++p) {
    if (*p == u'\r' || *p == u'\n') return ERROR_INVALID_PARAMETER;
    if (*p == u'\\' || *p == 0) {
      if (!cur.empty()) {
        if (cur.size() > 255) return ERROR_INVALID_PARAMETER;
        out.push_back(cur);
      }
      cur.clear();
      if (*p == 0) break;
    } else {
      cur.push_back(*p);
    }
  }
  return ERROR_SUCCESS;
}

Key* Walk(Key& root, const std::vector<std::u16string>& path, std::vector<std::u16string>* actual = nullptr) {
  Key* k = &root;
  for (const auto& n : path) {
    k = k->FindSub(n);
    if (!k) return nullptr;
    if (actual) actual->push_back(k->name);
  }
  return k;
}

Key& EmptyKey() {
  static Key k;
  k = Key{};
  return k;
}

// Runs a read on the newest tree of the handle's hive. fn gets the handle's key.
LSTATUS WithKey(HKEY h, DWORD need, const std::function<LSTATUS(Key&)>& fn) {
  std::lock_guard<std::mutex> g(g_mutex);
  Handle hd;
  if (!Resolve(h, hd)) return ERROR_INVALID_HANDLE;
  if (!Allowed(hd.sam, need)) return ERROR_ACCESS_DENIED;
  std::string path = HivePath(hd.hive);
  if (path.empty()) return fn(EmptyKey());
  HiveFile& f = Files()[path];
  if (LSTATUS r = Refresh(path, f, hd.hive); r != ERROR_SUCCESS) return r;
  Key* k = Walk(f.root, hd.path);
  if (!k) {
    if (hd.hive == Hive::Machine && hd.path.size() == 2 && tv::reg::SameName(hd.path[0], u"Software") &&
        tv::reg::SameName(hd.path[1], u"Classes"))
      return fn(EmptyKey());
    return IsPredefined(h) ? fn(EmptyKey()) : ERROR_KEY_DELETED;
  }
  return fn(*k);
}

// Runs a change on the newest tree under the hive's lock file and persists it when fn reports a
// change. fn gets the hive root and the handle; it answers its status and sets changed.
LSTATUS Change(HKEY h, DWORD need, const std::function<LSTATUS(Key& root, const Handle&, bool& changed)>& fn) {
  if (LSTATUS f = tv::seams::registry().failWrites; f != 0) return f;
  std::lock_guard<std::mutex> g(g_mutex);
  Handle hd;
  if (!Resolve(h, hd)) return ERROR_INVALID_HANDLE;
  if (!Allowed(hd.sam, need)) return ERROR_ACCESS_DENIED;
  std::string path = HivePath(hd.hive);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!MakeDirs(dir)) return ERROR_PATH_NOT_FOUND;
  // The lock file holds no data; a link planted in its place is not followed.
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return ERROR_ACCESS_DENIED;
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock);
      return ERROR_CANTWRITE;
    }
  }
  HiveFile& f = Files()[path];
  LSTATUS r = Refresh(path, f, hd.hive);
  if (r == ERROR_SUCCESS) {
    bool changed = false;
    r = fn(f.root, hd, changed);
    if (changed && !f.whole) {
      // The file holds lines this layer did not understand; writing the tree back would lose
      // them. The change is refused and the tree read again from the untouched file next time.
      Forget(f);
      r = ERROR_BADDB;
    } else if (changed) {
      LSTATUS w = Persist(path, f, hd.hive);
      if (w != ERROR_SUCCESS) {
        Forget(f);  // the tree holds a change the file does not: read the file again next time
        r = w;
      }
    }
  }
  ::close(lock);  // releases the flock
  return r;
}

HKEY NewHandle(Hive hive, std::vector<std::u16string> path, REGSAM sam) {
  auto* p = new Handle{hive, std::move(path), sam};
  Handles().insert(p);
  return reinterpret_cast<HKEY>(p);
}

bool IsClassesBase(const Handle& hd) {
  return hd.hive == Hive::Machine && hd.path.size() == 2 && tv::reg::SameName(hd.path[0], u"Software") &&
         tv::reg::SameName(hd.path[1], u"Classes");
}

// Finds the handle's key for a change; the classes view's base key is created on demand.
Key* KeyForChange(Key& root, const Handle& hd, bool& changed) {
  Key* k = Walk(root, hd.path);
  if (!k && (hd.path.empty() || IsClassesBase(hd))) {
    k = &root;
    for (const auto& n : hd.path) k = k->AddSub(n);
    changed = true;
  }
  return k;
}

std::u16string ValueName(LPCWSTR n) { return n ? std::u16string(n) : std::u16string(); }

LSTATUS CopyData(const Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (type) *type = v.type;
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = DWORD(v.data.size());
  if (data) {
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, v.data.data(), need);
  }
  *size = need;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (auto& hook = tv::seams::registry().openKey; hook) {
    if (LSTATUS r = hook(hKey, lpSubKey, samDesired); r != ERROR_SUCCESS) return r;
  }
  std::vector<std::u16string> sub;
  if (LSTATUS r = SplitPath(lpSubKey, sub); r != ERROR_SUCCESS) return r;
  Hive hive{};
  std::vector<std::u16string> actual;
  LSTATUS r = WithKey(hKey, 0, [&](Key& base) -> LSTATUS {
    Handle hd;
    Resolve(hKey, hd);
    hive = hd.hive;
    actual = hd.path;
    return Walk(base, sub, &actual) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (r != ERROR_SUCCESS) return r;
  std::lock_guard<std::mutex> g(g_mutex);
  *phkResult = NewHandle(hive, std::move(actual), samDesired & ~KEY_WOW64_RES);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)dwOptions;
  (void)lpSecurityAttributes;
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (auto& hook = tv::seams::registry().openKey; hook) {
    if (LSTATUS r = hook(hKey, lpSubKey, samDesired); r != ERROR_SUCCESS) return r;
  }
  std::vector<std::u16string> sub;
  if (LSTATUS r = SplitPath(lpSubKey, sub); r != ERROR_SUCCESS) return r;
  // An existing key is only opened; the file lock is taken only when something is created.
  HKEY opened = nullptr;
  if (RegOpenKeyExW(hKey, lpSubKey, 0, samDesired, &opened) == ERROR_SUCCESS) {
    *phkResult = opened;
    if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  Hive hive{};
  std::vector<std::u16string> actual;
  bool created = false;
  LSTATUS r = Change(hKey, KEY_CREATE_SUB_KEY, [&](Key& root, const Handle& hd, bool& changed) -> LSTATUS {
    Key* k = KeyForChange(root, hd, changed);
    if (!k) return ERROR_KEY_DELETED;
    hive = hd.hive;
    actual = hd.path;
    for (const auto& n : sub) {
      Key* next = k->FindSub(n);
      if (!next) {
        next = k->AddSub(n);
        changed = created = true;
      }
      actual.push_back(next->name);
      k = next;
    }
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  std::lock_guard<std::mutex> g(g_mutex);
  *phkResult = NewHandle(hive, std::move(actual), samDesired & ~KEY_WOW64_RES);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, phkResult,
                         nullptr);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::u16string name = ValueName(lpValueName);
  return WithKey(hKey, KEY_QUERY_VALUE, [&](Key& k) -> LSTATUS {
    Value* v = k.FindValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    return CopyData(*v, lpType, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  if (Reserved) return ERROR_INVALID_PARAMETER;
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::u16string name = ValueName(lpValueName);
  if (name.size() > 16383 || !Writable(name)) return ERROR_INVALID_PARAMETER;
  return Change(hKey, KEY_SET_VALUE, [&](Key& root, const Handle& hd, bool& changed) -> LSTATUS {
    Key* k = KeyForChange(root, hd, changed);
    if (!k) return ERROR_KEY_DELETED;
    Value* v = k->FindValue(name);
    if (v && v->type == dwType && v->data.size() == cbData && (cbData == 0 || std::memcmp(v->data.data(), lpData, cbData) == 0))
      return ERROR_SUCCESS;
    k->SetValue(name, dwType, lpData, cbData);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::u16string name = ValueName(lpValueName);
  return Change(hKey, KEY_SET_VALUE, [&](Key& root, const Handle& hd, bool& changed) -> LSTATUS {
    Key* k = Walk(root, hd.path);
    if (!k) return IsClassesBase(hd) || hd.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (!k->RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> sub;
  if (LSTATUS r = SplitPath(lpSubKey, sub); r != ERROR_SUCCESS) return r;
  return Change(hKey, 0, [&](Key& root, const Handle& hd, bool& changed) -> LSTATUS {
    std::vector<std::u16string> full = hd.path;
    full.insert(full.end(), sub.begin(), sub.end());
    if (full.empty() || (sub.empty() && IsPredefined(hKey))) return ERROR_ACCESS_DENIED;
    if (!Walk(root, hd.path)) return ERROR_KEY_DELETED;
    std::vector<std::u16string> parentPath(full.begin(), full.end() - 1);
    Key* parent = Walk(root, parentPath);
    Key* k = parent ? parent->FindSub(full.back()) : nullptr;
    if (!k) return ERROR_FILE_NOT_FOUND;
    if (!k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->RemoveSub(full.back());
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  std::vector<std::u16string> sub;
  if (LSTATUS r = SplitPath(lpSubKey, sub); r != ERROR_SUCCESS) return r;
  return Change(hKey, 0, [&](Key& root, const Handle& hd, bool& changed) -> LSTATUS {
    Key* base = Walk(root, hd.path);
    if (!base) return (IsClassesBase(hd) && sub.empty()) ? ERROR_SUCCESS : (IsClassesBase(hd) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    if (sub.empty()) {
      changed = !base->values.empty() || !base->subkeys.empty();
      base->values.clear();
      base->subkeys.clear();
      return ERROR_SUCCESS;
    }
    std::vector<std::u16string> parentPath(sub.begin(), sub.end() - 1);
    Key* parent = Walk(*base, parentPath);
    if (!parent || !parent->RemoveSub(sub.back())) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](Key& k) -> LSTATUS {
    if (dwIndex >= k.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& n = k.subkeys[dwIndex]->name;
    if (*lpcchName <= n.size()) return ERROR_MORE_DATA;
    std::memcpy(lpName, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
    *lpcchName = DWORD(n.size());
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, KEY_QUERY_VALUE, [&](Key& k) -> LSTATUS {
    if (dwIndex >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k.values[dwIndex];
    if (*lpcchValueName <= v.name.size()) return ERROR_MORE_DATA;
    std::memcpy(lpValueName, v.name.c_str(), (v.name.size() + 1) * sizeof(WCHAR));
    *lpcchValueName = DWORD(v.name.size());
    return CopyData(v, lpType, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, KEY_QUERY_VALUE, [&](Key& k) -> LSTATUS {
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& s : k.subkeys) maxSub = std::max<DWORD>(maxSub, DWORD(s->name.size()));
    for (const auto& v : k.values) {
      maxName = std::max<DWORD>(maxName, DWORD(v.name.size()));
      maxData = std::max<DWORD>(maxData, DWORD(v.data.size()));
    }
    if (lpcSubKeys) *lpcSubKeys = DWORD(k.subkeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = DWORD(k.values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  std::lock_guard<std::mutex> g(g_mutex);
  Handle hd;
  return Resolve(hKey, hd) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(g_mutex);
  auto* p = reinterpret_cast<Handle*>(hKey);
  if (!Handles().erase(p)) return ERROR_INVALID_HANDLE;
  delete p;
  return ERROR_SUCCESS;
}

}  // extern "C"
