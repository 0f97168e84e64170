// Damaged and hostile compound files: each kind of damage is answered with a result where the
// damaged part is reached, the intact parts stay readable, a damaged file is never changed, and
// nothing crashes, hangs or allocates without bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "env.h"
#include "format.h"
#include "storage_util.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

namespace fmt = tv::cfb::format;

// The layout of a small version-3 file, found by reading it as a compound file through the
// engine's own declarations of its structures.
struct Layout {
  std::string bytes;
  std::vector<std::uint32_t> fat;
  std::vector<std::uint32_t> dirSecs;
  std::uint32_t miniFatSec = 0;
  std::map<std::string, std::uint32_t> entry;  // name -> directory index

  fmt::Header& header() { return *fmt::HeaderAt(bytes.data()); }
  const fmt::Header& header() const { return *fmt::HeaderAt(bytes.data()); }
  std::uint32_t Get(std::size_t at) const { return tv::bytes::Load32((const std::uint8_t*)bytes.data() + at); }
  void Put(std::size_t at, std::uint32_t v) { tv::bytes::Store32((std::uint8_t*)bytes.data() + at, v); }
  static std::size_t Sec(std::uint32_t s) { return (std::size_t)fmt::SectorOffset(s, 9); }
  std::size_t FatAt(std::uint32_t s) const { return Sec(header().difat[0].get()) + 4 * s; }  // one FAT page here
  std::size_t Entry(const std::string& name) const {
    std::uint32_t i = entry.at(name);
    return Sec(dirSecs[i / 4]) + (i % 4) * fmt::kEntrySize;
  }
  fmt::DirectoryEntry& EntryRecord(const std::string& name) { return *fmt::EntryAt(&bytes[Entry(name)]); }
  std::uint32_t Start(const std::string& name) const {
    return fmt::EntryAt(&bytes[Entry(name)])->startSector.get();
  }

  explicit Layout(std::string b) : bytes(std::move(b)) {
    for (int k = 0; k < 128; ++k) fat.push_back(Get(Sec(header().difat[0].get()) + 4 * k));
    for (std::uint32_t s = header().firstDirectorySector.get(); s < fmt::kMaxRegularSector; s = fat[s]) dirSecs.push_back(s);
    for (std::uint32_t i = 0; i < dirSecs.size() * 4; ++i) {
      const fmt::DirectoryEntry& r = *fmt::EntryAt(&bytes[Sec(dirSecs[i / 4]) + (i % 4) * fmt::kEntrySize]);
      unsigned len = r.nameBytes.get();
      std::string n;
      for (unsigned k = 0; k + 1 < len / 2; ++k) n += (char)r.name[k].get();
      if (r.type) entry[n] = i;
    }
    miniFatSec = header().firstMiniFatSector.get();
  }
};

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = (char)(seed + (char)(i % 200));
  return s;
}

std::string BaseFile(const TempDir& dir) {
  std::string path = dir.path("base.cfb");
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  EXPECT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  EXPECT_EQ(PutStream(root.get(), "reg", Pattern(6000, 'r')), S_OK);
  EXPECT_EQ(PutStream(root.get(), "mini1", Pattern(200, 'a')), S_OK);
  EXPECT_EQ(PutStream(root.get(), "mini2", Pattern(300, 'b')), S_OK);
  EXPECT_EQ(PutStream(root.get(), "sub/inner", Pattern(100, 'i')), S_OK);
  root.reset();
  return ReadFileBytes(path);
}

const std::map<std::string, std::string> kContent = {
    {"reg", Pattern(6000, 'r')}, {"mini1", Pattern(200, 'a')}, {"mini2", Pattern(300, 'b')}, {"sub/inner", Pattern(100, 'i')}};

HRESULT ReadPath(IStorage* root, const std::string& path, std::string* out) {
  tv::ComPtr<IStorage> stg(root);
  std::string rest = path;
  for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    std::u16string n = W(rest.substr(0, slash));
    tv::ComPtr<IStorage> sub;
    HRESULT hr = stg->OpenStorage(n.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put());
    if (FAILED(hr)) return hr;
    stg = std::move(sub);  // the parent goes once the child is open
    rest = rest.substr(slash + 1);
  }
  std::u16string n = W(rest);
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(n.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
  stg.reset();
  if (FAILED(hr)) return hr;
  out->assign(100000, '\0');
  ULONG got = 0;
  hr = s->Read(out->data(), (ULONG)out->size(), &got);
  out->resize(got);
  s.reset();
  return hr;
}

struct Case {
  const char* what;
  std::function<void(Layout&)> damage;
  HRESULT open;                               // result of StgOpenStorage (read-write)
  std::map<std::string, HRESULT> refused;     // streams that answer a failure; the others read intact
  HRESULT change;                             // result of creating a stream afterwards
};

}  // namespace

TEST(StorageHostile, EachDamageIsRefusedWhereItIsReached) {
  TempDir dir;
  const std::string base = BaseFile(dir);
  const HRESULT kCorrupt = STG_E_DOCFILECORRUPT;
  const Case cases[] = {
      {"no damage", [](Layout&) {}, S_OK, {}, S_OK},
      {"cycle in a FAT chain",
       [](Layout& l) { l.Put(l.FatAt(l.fat[l.Start("reg")]), l.Start("reg")); }, S_OK, {{"reg", kCorrupt}}, kCorrupt},
      {"sector number past the end",
       [](Layout& l) { l.Put(l.FatAt(l.Start("reg")), 0x00FFFFF0); }, S_OK, {{"reg", kCorrupt}}, kCorrupt},
      {"chain shorter than the size",
       [](Layout& l) { l.Put(l.FatAt(l.Start("reg")), 0xFFFFFFFE); }, S_OK, {{"reg", kCorrupt}}, kCorrupt},
      {"stream size beyond the file",
       [](Layout& l) { l.EntryRecord("reg").streamSize.set(0x7FFF0000); }, S_OK, {{"reg", kCorrupt}}, kCorrupt},
      {"cycle in the mini FAT",
       [](Layout& l) { l.Put(Layout::Sec(l.miniFatSec) + 4 * l.Start("mini1"), l.Start("mini1")); }, S_OK,
       {{"mini1", kCorrupt}}, kCorrupt},
      {"mini stream chain broken",
       [](Layout& l) { l.EntryRecord("Root Entry").startSector.set(0x00FFFFF0); }, S_OK,
       {{"mini1", kCorrupt}, {"mini2", kCorrupt}, {"sub/inner", kCorrupt}}, kCorrupt},
      {"directory entry referring to itself",
       [](Layout& l) { l.EntryRecord("mini2").leftSibling.set(l.entry.at("mini2")); l.EntryRecord("mini2").rightSibling.set(l.entry.at("mini2")); },
       S_OK, {}, kCorrupt},
      {"directory cycle through a parent",
       [](Layout& l) { l.EntryRecord("inner").leftSibling.set(l.entry.at("sub")); }, S_OK, {}, kCorrupt},
      {"child index past the directory",
       [](Layout& l) { l.EntryRecord("sub").child.set(5000); }, S_OK, {{"sub/inner", kCorrupt}}, kCorrupt},
      {"garbage in the high size word of version 3",
       [](Layout& l) { l.Put(l.Entry("mini1") + offsetof(fmt::DirectoryEntry, streamSize) + 4, 0xDEADBEEF); l.Put(l.Entry("reg") + offsetof(fmt::DirectoryEntry, streamSize) + 4, 0x12345678); }, S_OK, {}, S_OK},
      {"cycle in the directory chain",
       [](Layout& l) { l.Put(l.FatAt(l.dirSecs.back()), l.dirSecs.front()); }, S_OK, {}, kCorrupt},
      {"sector shift 10", [](Layout& l) { l.header().sectorShift.set(10); }, STG_E_INVALIDHEADER, {}, S_OK},
      {"sector shift 7", [](Layout& l) { l.header().sectorShift.set(7); }, STG_E_INVALIDHEADER, {}, S_OK},
      {"mini sector shift 5", [](Layout& l) { l.header().miniSectorShift.set(5); }, STG_E_INVALIDHEADER, {}, S_OK},
      {"absurd FAT sector count", [](Layout& l) { l.header().fatSectorCount.set(0x7FFFFFFF); }, kCorrupt, {}, S_OK},
      {"absurd mini FAT sector count", [](Layout& l) { l.header().miniFatSectorCount.set(0xFFFFFFF0); }, S_OK, {}, S_OK},
      {"root entry of the wrong type", [](Layout& l) { l.EntryRecord("Root Entry").type = fmt::kStorage; }, kCorrupt, {}, S_OK},
      {"name length out of range", [](Layout& l) { l.EntryRecord("mini2").nameBytes.set(200); }, S_OK, {}, S_OK},
      {"DIFAT chain looping on itself",
       [](Layout& l) {
         std::uint32_t first = (std::uint32_t)(l.bytes.size() / 512 - 1);
         l.bytes.append(130 * 512, '\0');
         std::uint32_t difat = first + 129;
         for (int k = 0; k < 127; ++k) l.Put(Layout::Sec(difat) + 4 * k, 0xFFFFFFFF);
         l.Put(Layout::Sec(difat) + 508, difat);  // its successor is itself
         l.header().fatSectorCount.set(115);
         l.header().firstDifatSector.set(difat);
         l.header().difatSectorCount.set(5);
       },
       S_OK, {}, kCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l(base);
    c.damage(l);
    std::string path = dir.path("damaged.cfb");
    WriteFileBytes(path, l.bytes);
    std::u16string w = W(path);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put()), c.open);
    if (FAILED(c.open)) continue;
    for (auto& [name, data] : kContent) {
      std::string got;
      HRESULT hr = ReadPath(root.get(), name, &got);
      auto r = c.refused.find(name);
      if (r != c.refused.end()) {
        EXPECT_EQ(hr, r->second) << name;
      } else if (std::string(c.what).find("directory") != std::string::npos && FAILED(hr)) {
        // A damaged tree may hide the elements behind the damaged link; it must not invent any.
        EXPECT_TRUE(hr == STG_E_FILENOTFOUND || hr == STG_E_DOCFILECORRUPT) << name << " " << std::hex << hr;
      } else {
        EXPECT_EQ(hr, S_OK) << name;
        EXPECT_EQ(got, data) << name;
      }
    }
    // Enumerating never fails on damage and never loops.
    std::map<std::string, std::string> all;
    (void)DumpStorage(root.get(), &all);
    tv::ComPtr<IStream> s;
    HRESULT hr = root->CreateStream(u"new", kRWX, 0, 0, s.put());
    EXPECT_EQ(hr, c.change);
    s.reset();
    root.reset();
    if (FAILED(c.change)) {
      EXPECT_EQ(ReadFileBytes(path), l.bytes) << "a damaged file was changed";
    }
  }
}

// A storage's tree whose last link leads into another storage's tree: every child met before the
// bad link stays found and listed, the entry reached twice belongs to the tree nearer the root,
// and a look-up of it in the damaged tree answers that the file is damaged. Both the children
// reached before the damage and the damage itself are seen in the same walk, so this holds only
// if the look-up of the intact part gives back what it claimed before the damaged tree is read.
TEST(StorageHostile, ATreeLinkIntoAnotherTreeKeepsTheChildrenReachedBeforeIt) {
  TempDir dir;
  const std::string path = dir.path("shared.cfb");
  {
    std::u16string w = W(path);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "mini1", Pattern(200, 'a')), S_OK);
    for (const char* n : {"sub/x", "sub/y", "sub/z"}) ASSERT_EQ(PutStream(root.get(), n, Pattern(100, n[4])), S_OK);
    root.reset();
  }
  Layout l(ReadFileBytes(path));
  // "z" has the greatest name of its tree, so its right link is free in any shape of that tree,
  // and a walk in order reaches it last.
  ASSERT_EQ(l.EntryRecord("z").rightSibling.get(), fmt::kNoEntry);
  l.EntryRecord("z").rightSibling.set(l.entry.at("mini1"));
  WriteFileBytes(path, l.bytes);

  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()), S_OK);
  std::string got;
  ASSERT_EQ(ReadPath(root.get(), "mini1", &got), S_OK);
  EXPECT_EQ(got, Pattern(200, 'a'));
  for (const char* n : {"sub/x", "sub/y", "sub/z"}) {
    EXPECT_EQ(ReadPath(root.get(), n, &got), S_OK) << n;
    EXPECT_EQ(got, Pattern(100, n[4])) << n;
  }
  EXPECT_EQ(ReadPath(root.get(), "sub/mini1", &got), STG_E_DOCFILECORRUPT);
  std::map<std::string, std::string> all;
  (void)DumpStorage(root.get(), &all);
  std::vector<std::string> names;
  for (const auto& [name, data] : all) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"mini1", "sub/x", "sub/y", "sub/z"}));
  root.reset();
}

TEST(StorageHostile, ALastSectorCutShortReadsAsZeros) {
  TempDir dir;
  std::string bytes = BaseFile(dir);
  Layout l(bytes);
  // Move the last sector of "reg" to the end of the file, then cut that sector short.
  std::vector<std::uint32_t> chain;
  for (std::uint32_t s = l.Start("reg"); s < 0xFFFFFFFA; s = l.fat[s]) chain.push_back(s);
  ASSERT_EQ(chain.size(), 12u);
  std::uint32_t moved = (std::uint32_t)(l.bytes.size() / 512 - 1);
  ASSERT_LT(moved, 128u);
  l.bytes += l.bytes.substr(Layout::Sec(chain.back()), 512);
  l.Put(l.FatAt(chain[10]), moved);
  l.Put(l.FatAt(moved), 0xFFFFFFFE);
  bytes = l.bytes;
  bytes.resize(bytes.size() - 512 + 100);  // 6000 = 11 * 512 + 368: the last 268 bytes are cut
  std::string path = dir.path("short.cfb");
  WriteFileBytes(path, bytes);
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
  std::string got;
  ASSERT_EQ(ReadPath(root.get(), "reg", &got), S_OK);
  std::string expect = Pattern(6000, 'r');
  std::fill(expect.begin() + 11 * 512 + 100, expect.end(), '\0');
  EXPECT_EQ(got, expect);
  root.reset();
}

// With TRELVANE_STORAGE_DIAG set, the first damage found in a file is told on standard error:
// what is wrong and where (entry, sector); without it nothing is printed.
TEST(StorageHostile, TheReasonForADamagedFileIsToldWhenAskedFor) {
  TempDir dir;
  Layout l(BaseFile(dir));
  std::uint32_t start = l.Start("reg");
  l.Put(l.FatAt(l.fat[start]), start);  // the chain of "reg" loops back to its first sector
  std::string path = dir.path("damaged.cfb");
  WriteFileBytes(path, l.bytes);
  auto readReg = [&] {
    std::u16string w = W(path);
    tv::ComPtr<IStorage> root;
    EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()), S_OK);
    std::string data;
    EXPECT_EQ(ReadPath(root.get(), "reg", &data), STG_E_DOCFILECORRUPT);
    root.reset();
  };
  const tv::test::SavedEnv saved{"TRELVANE_STORAGE_DIAG"};
  for (bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "TRELVANE_STORAGE_DIAG=1" : "TRELVANE_STORAGE_DIAG unset");
    if (wanted) setenv("TRELVANE_STORAGE_DIAG", "1", 1);
    else unsetenv("TRELVANE_STORAGE_DIAG");
    testing::internal::CaptureStderr();
    readReg();
    std::string said = testing::internal::GetCapturedStderr();
    if (wanted) {
      EXPECT_NE(said.find("damaged.cfb"), std::string::npos) << said;
      EXPECT_NE(said.find("a FAT chain loops"), std::string::npos) << said;
      char where[64];
      std::snprintf(where, sizeof where, "entry %u, sector 0x%X", l.entry.at("reg"), start);
      EXPECT_NE(said.find(where), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}
