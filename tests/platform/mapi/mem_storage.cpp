/*
 * Implements IStorage, IStream and IEnumSTATSTG over a tree of shared MemNode objects. A Storage
 * finds or creates child nodes and hands out Stream, Storage and Enum objects over them, passing
 * the same MemStats along so that reads and commits anywhere in the tree are counted together.
 * Changes go straight into the nodes, so other holders see them without a commit. MemStream and
 * MemAllStreams walk the nodes directly and leave the counters alone.
 */
#include "mem_storage.h"

#include "tv/com_object.h"
#include "tv/utf.h"

#include <atomic>
#include <cstring>

namespace tv::test {
namespace {

// Folds a to z and nothing else, so "é" and "É" stay different keys. Code that puts nodes into
// `kids` by hand must use this same form.
std::u16string Key(const WCHAR* name) {
  std::u16string k;
  for (const WCHAR* p = name; *p; ++p) k.push_back(*p >= u'a' && *p <= u'z' ? char16_t(*p - 32) : *p);
  return k;
}

// Allocated with CoTaskMemAlloc because whoever receives a STATSTG frees its name with
// CoTaskMemFree. The size counts the terminator: three characters take four units, eight bytes.
LPOLESTR Dup(const std::u16string& s) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// An open stream over one node. Streams on the same node share its bytes, but each has its own
// position; the shared pointer keeps the bytes alive after the element is destroyed or replaced.
class Stream final : public tv::com::Object<Stream, IStream> {
 public:
  // ISequentialStream is answered with the same object, as IStream derives from it.
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Stream, IStream>(IID_IStream),
                                                        tv::com::Entry<Stream, IStream>(IID_ISequentialStream), {}};
    return table;
  }
  Stream(std::shared_ptr<MemNode> n, std::shared_ptr<MemStats> s, DWORD mode) : n_(std::move(n)), s_(std::move(s)), mode_(mode) {}
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* got) override {
    const std::size_t size = n_->data.size();
    // The position may lie past the end, so it is compared first; otherwise `size - pos_` would
    // wrap. With 10 bytes, position 8 and 4 asked for, 2 are copied.
    const std::size_t n = pos_ >= size ? 0 : std::min<std::size_t>(cb, size - pos_);
    if (n) std::memcpy(pv, n_->data.data() + pos_, n);
    pos_ += n;
    s_->bytesRead += n;
    if (got) *got = ULONG(n);
    // Reading at the end is still S_OK; callers recognise the end by a count of zero.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* put) override {
    // STGM_READ is zero and cannot be tested as a bit, so the test is for the write bits in the
    // mode this stream was opened with.
    if (!(mode_ & (STGM_WRITE | STGM_READWRITE))) return STG_E_ACCESSDENIED;
    // Grows the data but never shortens it. After a seek past the end the gap is filled with
    // zeros: size 4, position 6 and 2 bytes written give size 8, with bytes 4 and 5 zero.
    if (pos_ + cb > n_->data.size()) n_->data.resize(pos_ + cb);
    std::memcpy(n_->data.data() + pos_, pv, cb);
    pos_ += cb;
    if (put) *put = cb;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* np) override {
    LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? LONGLONG(pos_) : LONGLONG(n_->data.size());
    pos_ = std::size_t(base + move.QuadPart);
    if (np) np->QuadPart = pos_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER sz) override {
    // The position stays put, so after shrinking it may lie past the end; Read then returns zero
    // bytes.
    n_->data.resize(std::size_t(sz.QuadPart));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // Writes are already in the node, so there is nothing to flush, and this does not add to the
  // commit count.
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override {
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = n_->data.size();
    st->grfMode = mode_;
    if (!(flags & STATFLAG_NONAME)) st->pwcsName = Dup(n_->name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<MemNode> n_;
  std::shared_ptr<MemStats> s_;
  DWORD mode_;
  std::size_t pos_ = 0;
};

// Walks a snapshot of the children taken when it was made: elements created or destroyed later do
// not change the walk, and the shared pointers keep its nodes alive.
class Enum final : public tv::com::Object<Enum, IEnumSTATSTG> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Enum, IEnumSTATSTG>(IID_IEnumSTATSTG), {}};
    return table;
  }
  explicit Enum(std::vector<std::shared_ptr<MemNode>> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, STATSTG* out, ULONG* got) override {
    ULONG n = 0;
    while (n < celt && i_ < items_.size()) {
      const auto& it = items_[i_++];
      std::memset(&out[n], 0, sizeof out[n]);
      out[n].type = it->storage ? STGTY_STORAGE : STGTY_STREAM;
      out[n].cbSize.QuadPart = it->data.size();
      out[n].pwcsName = Dup(it->name);
      ++n;
    }
    if (got) *got = n;
    // S_FALSE means fewer than asked: with three children, Next(2) gives two and S_OK, then one
    // and S_FALSE. The caller frees each name.
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    i_ += n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    i_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumSTATSTG**) override { return E_NOTIMPL; }

 private:
  std::vector<std::shared_ptr<MemNode>> items_;
  std::size_t i_ = 0;
};

class Storage final : public tv::com::Object<Storage, IStorage> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Storage, IStorage>(IID_IStorage), {}};
    return table;
  }
  Storage(std::shared_ptr<MemNode> n, std::shared_ptr<MemStats> s, DWORD mode) : n_(std::move(n)), s_(std::move(s)), mode_(mode) {}
  bool Writable() const { return (mode_ & (STGM_WRITE | STGM_READWRITE)) != 0; }
  HRESULT STDMETHODCALLTYPE CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** out) override {
    *out = nullptr;
    if (!Writable()) return STG_E_ACCESSDENIED;
    // The staged failure comes before any change to `kids`, so an existing stream of that name is
    // left as it was.
    if (s_->failCreateStream != S_OK) return s_->failCreateStream;
    auto k = Key(name);
    auto it = n_->kids.find(k);
    if (it != n_->kids.end() && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
    // Replacing makes a new node instead of emptying the old one; streams already open on the old
    // node go on showing the old bytes.
    auto node = std::make_shared<MemNode>();
    node->name = name;
    n_->kids[k] = node;
    *out = new Stream(node, s_, mode);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenStream(const OLECHAR* name, void*, DWORD mode, DWORD, IStream** out) override {
    *out = nullptr;
    auto it = n_->kids.find(Key(name));
    // A storage of that name counts as not found, just as OpenStorage treats a stream.
    if (it == n_->kids.end() || it->second->storage) return STG_E_FILENOTFOUND;
    *out = new Stream(it->second, s_, mode);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateStorage(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStorage** out) override {
    *out = nullptr;
    if (!Writable()) return STG_E_ACCESSDENIED;
    auto node = std::make_shared<MemNode>();
    node->storage = true;
    node->name = name;
    n_->kids[Key(name)] = node;
    *out = new Storage(node, s_, mode);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenStorage(const OLECHAR* name, IStorage*, DWORD mode, SNB, DWORD, IStorage** out) override {
    *out = nullptr;
    auto it = n_->kids.find(Key(name));
    if (it == n_->kids.end() || !it->second->storage) return STG_E_FILENOTFOUND;
    *out = new Storage(it->second, s_, mode);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(DWORD, const IID*, SNB, IStorage*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override {
    // Counted even when the staged failure is answered, and a failed commit undoes nothing, since
    // the nodes already hold the changes.
    ++s_->commits;
    return s_->failCommit;
  }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** out) override {
    std::vector<std::shared_ptr<MemNode>> items;
    // The map yields children sorted by folded name, not in order of creation.
    for (auto& [k, v] : n_->kids) items.push_back(v);
    *out = new Enum(std::move(items));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DestroyElement(const OLECHAR* name) override {
    if (!Writable()) return STG_E_ACCESSDENIED;
    // Drops the tree's reference only; objects still open on the node keep it and its bytes.
    return n_->kids.erase(Key(name)) ? S_OK : STG_E_FILENOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE RenameElement(const OLECHAR*, const OLECHAR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetClass(REFCLSID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStateBits(DWORD, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override {
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_STORAGE;
    st->grfMode = mode_;
    if (!(flags & STATFLAG_NONAME)) st->pwcsName = Dup(n_->name);
    return S_OK;
  }

 private:
  std::shared_ptr<MemNode> n_;
  std::shared_ptr<MemStats> s_;
  DWORD mode_;
};

// Goes down depth first and builds paths from the names as given, not the folded keys. A storage
// with no streams below it leaves no entry.
void Collect(const MemNode& n, const std::string& prefix, std::map<std::string, std::vector<std::uint8_t>>& out) {
  for (const auto& [k, v] : n.kids) {
    std::string p = prefix.empty() ? tv::ToUtf8(v->name) : prefix + "/" + tv::ToUtf8(v->name);
    if (v->storage) Collect(*v, p, out);
    else out[p] = v->data;
  }
}

}  // namespace

IStorage* NewMemStorage(std::shared_ptr<MemNode> root, std::shared_ptr<MemStats> stats, DWORD mode) {
  // Only a root made here is named and marked as a storage; one passed in is used as it stands,
  // and the test can keep its own pointer to inspect it later.
  if (!root) {
    root = std::make_shared<MemNode>();
    root->storage = true;
    root->name = u"Root Entry";
  }
  if (!stats) stats = std::make_shared<MemStats>();
  return new Storage(std::move(root), std::move(stats), mode);
}

// Takes the path one name at a time, ignoring ASCII case: "a/b" looks up "a" in the root, then "b"
// below it. A stream in the middle of a path has no children, so the next step ends in null. The
// pointer refers to the node's own data and lasts no longer than the node.
const std::vector<std::uint8_t>* MemStream(const MemNode& root, const std::string& path) {
  const MemNode* n = &root;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    auto k = Key(tv::FromUtf8(part).c_str());
    auto it = n->kids.find(k);
    if (it == n->kids.end()) return nullptr;
    n = it->second.get();
    if (slash == std::string::npos) return n->storage ? nullptr : &n->data;
    start = slash + 1;
  }
}

// Returns copies, so a result taken before a save can be compared with one taken after it.
std::map<std::string, std::vector<std::uint8_t>> MemAllStreams(const MemNode& root) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  Collect(root, "", out);
  return out;
}

}  // namespace tv::test
