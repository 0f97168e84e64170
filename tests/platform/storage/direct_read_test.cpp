// The direct reads of a storage (tv::ITvStorageRead) answer what the calls they stand for
// answer: a child stream read whole gives what OpenStream, Stat and Read give, the same refusal
// for a stream that is open, absent or a storage, and the children listed are EnumElements's,
// in its order, also after changes made in the same open.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "storage_util.h"
#include "tv/owners.h"
#include "tv/storage_read.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

struct Read {
  HRESULT hr = E_FAIL;
  ULONGLONG size = 0;
  std::string bytes;
};

// Through OpenStream, Stat and Read.
Read ThroughStream(IStorage* stg, const std::u16string& name, ULONGLONG limit) {
  Read r;
  tv::ComPtr<IStream> s;
  r.hr = stg->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
  if (FAILED(r.hr)) return r;
  STATSTG st{};
  r.hr = s->Stat(&st, STATFLAG_NONAME);
  r.size = st.cbSize.QuadPart;
  if (FAILED(r.hr) || r.size > limit) return r;
  r.bytes.resize(std::size_t(r.size));
  ULONG got = 0;
  r.hr = s->Read(r.bytes.data(), ULONG(r.bytes.size()), &got);
  r.bytes.resize(got);
  return r;
}

Read Direct(IStorage* stg, const std::u16string& name, ULONGLONG limit) {
  Read r;
  tv::ComPtr<tv::ITvStorageRead> direct;
  EXPECT_EQ(stg->QueryInterface(tv::IID_ITvStorageRead, direct.put_void()), S_OK);
  if (!direct) return r;
  auto room = [](void* context, ULONGLONG size) -> void* {
    auto* out = static_cast<std::string*>(context);
    out->resize(std::size_t(size));
    return out->data();
  };
  r.hr = direct->ReadChildStream(name.c_str(), limit, room, &r.bytes, &r.size);
  if (r.size > limit) r.bytes.clear();
  return r;
}

std::vector<std::pair<std::u16string, DWORD>> Enumerated(IStorage* stg) {
  std::vector<std::pair<std::u16string, DWORD>> out;
  tv::ComPtr<IEnumSTATSTG> en;
  EXPECT_EQ(stg->EnumElements(0, nullptr, 0, en.put()), S_OK);
  STATSTG st{};
  ULONG got = 0;
  while (en && en->Next(1, &st, &got) == S_OK && got == 1) {
    out.emplace_back(std::u16string(st.pwcsName), st.type);
    CoTaskMemFree(st.pwcsName);
  }
  return out;
}

std::vector<std::pair<std::u16string, DWORD>> Listed(IStorage* stg) {
  std::vector<std::pair<std::u16string, DWORD>> out;
  tv::ComPtr<tv::ITvStorageRead> direct;
  EXPECT_EQ(stg->QueryInterface(tv::IID_ITvStorageRead, direct.put_void()), S_OK);
  if (!direct) return out;
  auto each = [](void* context, const OLECHAR* name, ULONG length, DWORD type) {
    static_cast<std::vector<std::pair<std::u16string, DWORD>>*>(context)->emplace_back(std::u16string(name, length), type);
  };
  EXPECT_EQ(direct->ListChildren(each, &out), S_OK);
  return out;
}

}  // namespace

TEST(StorageDirectRead, AnswersAsOpenStatAndReadDo) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  const std::string small = "a value in the mini stream", large(70000, 'x');
  ASSERT_EQ(PutStream(root.get(), "small", small), S_OK);
  ASSERT_EQ(PutStream(root.get(), "large", large), S_OK);
  ASSERT_EQ(PutStream(root.get(), "cutoff", std::string(4096, 'c')), S_OK);
  ASSERT_EQ(PutStream(root.get(), "empty", ""), S_OK);
  ASSERT_EQ(PutStream(root.get(), "sub/inner", "inner"), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  tv::ComPtr<IStream> held;  // an open stream is refused to both
  ASSERT_EQ(root->OpenStream(u"cutoff", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, held.put()), S_OK);

  struct Case {
    std::u16string name;
    ULONGLONG limit;
    HRESULT hr;
  } cases[] = {
      {u"small", 1u << 20, S_OK},         {u"SMALL", 1u << 20, S_OK},   {u"large", 1u << 20, S_OK},
      {u"large", 1000, S_OK},             {u"empty", 10, S_OK},         {u"cutoff", 1u << 20, STG_E_ACCESSDENIED},
      {u"sub", 1u << 20, STG_E_FILENOTFOUND}, {u"none", 10, STG_E_FILENOTFOUND},
      {std::u16string(32, u'n'), 10, STG_E_INVALIDNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + " limit " + std::to_string(c.limit));
    const Read a = ThroughStream(root.get(), c.name, c.limit), b = Direct(root.get(), c.name, c.limit);
    EXPECT_EQ(a.hr, c.hr);
    EXPECT_EQ(b.hr, a.hr);
    if (SUCCEEDED(a.hr)) {
      EXPECT_EQ(b.size, a.size);
      EXPECT_EQ(b.bytes, a.bytes);
    }
  }
  // Written in this open and not yet committed: both read the new bytes.
  ASSERT_EQ(PutStream(root.get(), "small", "changed"), S_OK);
  EXPECT_EQ(Direct(root.get(), u"small", 100).bytes, "changed");
  EXPECT_EQ(ThroughStream(root.get(), u"small", 100).bytes, "changed");
}

TEST(StorageDirectRead, ListsTheChildrenEnumElementsGives) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  for (const char* name : {"b", "a", "__attach_version1.0_#00000001", "sub/x", "Zz", "longer name"})
    ASSERT_EQ(PutStream(root.get(), name, "v"), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(Listed(root.get()), Enumerated(root.get()));
  EXPECT_EQ(Listed(root.get()).size(), 6u);
  ASSERT_EQ(root->DestroyElement(u"a"), S_OK);
  ASSERT_EQ(root->RenameElement(u"b", u"renamed"), S_OK);
  EXPECT_EQ(Listed(root.get()), Enumerated(root.get()));
  root.reset();

  // Read back from the file.
  ASSERT_EQ(StgOpenStorage(W(path).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()), S_OK);
  EXPECT_EQ(Listed(root.get()), Enumerated(root.get()));
  tv::ComPtr<IStorage> sub;
  ASSERT_EQ(root->OpenStorage(u"sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()), S_OK);
  EXPECT_EQ(Listed(sub.get()), Enumerated(sub.get()));
}

// A stream under the cutoff read whole walks its mini-FAT chain without keeping it: a chain that
// loops back, loops on itself or leaves the mini stream is refused as the chain walk of
// OpenStream and Read refuses it, and the streams around it still read.
TEST(StorageDirectRead, DamagedMiniChainsAnswerAsThroughAStream) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "a", std::string(100, 'a')), S_OK);
    ASSERT_EQ(PutStream(root.get(), "m", std::string(300, 'm')), S_OK);  // five mini sectors
  }
  const std::string clean = ReadFileBytes(path);
  auto le32 = [](const std::string& b, std::size_t at) {
    return std::uint32_t((unsigned char)b[at]) | std::uint32_t((unsigned char)b[at + 1]) << 8 |
           std::uint32_t((unsigned char)b[at + 2]) << 16 | std::uint32_t((unsigned char)b[at + 3]) << 24;
  };
  auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  // The entry of "m" in the first directory sector, and where its mini-FAT links lie.
  const std::size_t dirAt = (std::size_t(le32(clean, 48)) + 1) * 512, miniFatAt = (std::size_t(le32(clean, 60)) + 1) * 512;
  std::size_t entry = 0;
  for (std::size_t e = dirAt; e < dirAt + 512; e += 128)
    if (clean[e] == 'm' && clean[e + 1] == 0 && clean[e + 2] == 0) entry = e;
  ASSERT_NE(entry, 0u);
  const std::uint32_t start = le32(clean, entry + 116);
  ASSERT_EQ(le32(clean, entry + 120), 300u);
  struct Case {
    const char* what;
    std::uint32_t unit, link;  // the link of unit start + `unit` becomes `link`
  } cases[] = {
      {"loop back to the first unit", 2, start},
      {"loop on itself", 1, start + 1},
      {"a link out of the mini stream", 0, 0x00FFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = clean;
    put32(bytes, miniFatAt + 4 * (start + c.unit), c.link);
    WriteFileBytes(path, bytes);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(W(path).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()), S_OK);
    const Read direct = Direct(root.get(), u"m", 1u << 20);  // first, while no chain of it is kept
    EXPECT_EQ(direct.hr, STG_E_DOCFILECORRUPT);
    EXPECT_EQ(ThroughStream(root.get(), u"m", 1u << 20).hr, STG_E_DOCFILECORRUPT);
    EXPECT_EQ(Direct(root.get(), u"a", 1u << 20).bytes, std::string(100, 'a'));
  }
}

// An open of a file written before: the whole reads of mini-stream values note where the file's
// cache keeps the mini stream's sectors. A change in the same open writes the sector that holds
// a value copy-on-write to a fresh sector the cache does not hold: the reads after it, before and
// after the commit and in the next open, give the new bytes and leave the other value as it was.
TEST(StorageDirectRead, ReadsAfterAChangeInTheSameOpenGiveTheNewBytes) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "small", "a value in the mini stream"), S_OK);
    ASSERT_EQ(PutStream(root.get(), "other", std::string(300, 'o')), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(path, kRWX, root.put()), S_OK);
  ASSERT_TRUE(root);
  EXPECT_EQ(Direct(root.get(), u"small", 100).bytes, "a value in the mini stream");
  EXPECT_EQ(Direct(root.get(), u"other", 1000).bytes, std::string(300, 'o'));
  // A limit below the size: the size is told, nothing is read; a limit of the size exactly reads it.
  const Read over = Direct(root.get(), u"other", 299);
  EXPECT_EQ(over.hr, S_OK);
  EXPECT_EQ(over.size, 300u);
  EXPECT_TRUE(over.bytes.empty());
  const Read exact = Direct(root.get(), u"OTHER", 300);
  EXPECT_EQ(exact.hr, S_OK);
  EXPECT_EQ(exact.bytes, std::string(300, 'o'));
  EXPECT_EQ(Direct(root.get(), u"none", 10).hr, STG_E_FILENOTFOUND);
  // Overwritten in place, its length kept: the mini stream keeps its length and its units, and
  // only the regular sector that holds them moves.
  const std::string changed = "A VALUE CHANGED IN THIS OPEN";
  {
    tv::ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"small", nullptr, kRWX, 0, s.put()), S_OK);
    ULONG wrote = 0;
    ASSERT_EQ(s->Write(changed.data(), 26, &wrote), S_OK);
    ASSERT_EQ(wrote, 26u);
  }
  EXPECT_EQ(Direct(root.get(), u"small", 100).bytes, changed.substr(0, 26));
  EXPECT_EQ(ThroughStream(root.get(), u"small", 100).bytes, changed.substr(0, 26));
  EXPECT_EQ(Direct(root.get(), u"other", 1000).bytes, std::string(300, 'o'));
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(Direct(root.get(), u"small", 100).bytes, changed.substr(0, 26));
  root.reset();
  tv::ComPtr<IStorage> again;
  ASSERT_EQ(Open(path, STGM_READ | STGM_SHARE_EXCLUSIVE, again.put()), S_OK);
  EXPECT_EQ(Direct(again.get(), u"small", 100).bytes, changed.substr(0, 26));
}
