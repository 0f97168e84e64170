// A storage of many children finds them through a name index (a hash of the upper-cased names)
// instead of a search of the sorted list. Whatever finds it, a look-up must answer what the
// list gives: the first child, in the order EnumElements lists them, whose name equals the one
// asked for up to case, or no such element. Checked over every storage of every corpus file,
// after many changes in one open, for names beyond ASCII, and for a damaged tree holding two
// children of one name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "directory.h"
#include "format.h"
#include "storage_util.h"
#include "tv/storage_read.h"
#include "text.h"

using namespace st;
namespace fmt = tv::cfb::format;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

struct Child {
  std::u16string name;
  DWORD type;
  ULONGLONG size;
};

std::vector<Child> Enumerated(IStorage* stg) {
  std::vector<Child> out;
  tv::ComPtr<IEnumSTATSTG> en;
  EXPECT_EQ(stg->EnumElements(0, nullptr, 0, en.put()), S_OK);
  STATSTG st{};
  ULONG got = 0;
  while (en && en->Next(1, &st, &got) == S_OK && got == 1) {
    out.push_back({std::u16string(st.pwcsName), st.type, st.cbSize.QuadPart});
    CoTaskMemFree(st.pwcsName);
  }
  return out;
}

std::u16string Upper(std::u16string s) {
  for (auto& c : s) c = tv::cfb::UpperCase(c);
  return s;
}
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return s;
}
using tv::test::Narrow;

// What a look-up of `name` must find among `kids` (in EnumElements order): the first whose
// name compares equal; null when none does.
const Child* Expected(const std::vector<Child>& kids, const std::u16string& name) {
  for (const Child& k : kids)
    if (tv::cfb::CompareNames(k.name, name) == 0) return &k;
  return nullptr;
}

// Looks `name` up through OpenStream/OpenStorage and ReadChildStream and compares what they find
// with what the list says; answers a description of every difference.
std::string CheckLookup(IStorage* stg, const std::vector<Child>& kids, const std::u16string& name, bool damaged) {
  std::string diff;
  const Child* want = Expected(kids, name);
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name.c_str(), nullptr, kRead, 0, s.put());
  tv::ComPtr<IStorage> sub;
  HRESULT hrSub = stg->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, sub.put());
  // A name that is not there: not found, or damage where the storage's tree is damaged.
  auto absent = [damaged](HRESULT h) { return h == STG_E_FILENOTFOUND || (damaged && h == STG_E_DOCFILECORRUPT); };
  if (!want) {
    if (!absent(hr) || !absent(hrSub)) diff += "found absent " + Narrow(name) + "; ";
    return diff;
  }
  STATSTG st{};
  IUnknown* got = want->type == STGTY_STREAM ? static_cast<IUnknown*>(s.get()) : static_cast<IUnknown*>(sub.get());
  HRESULT opened = want->type == STGTY_STREAM ? hr : hrSub;
  HRESULT other = want->type == STGTY_STREAM ? hrSub : hr;
  if (other != STG_E_FILENOTFOUND) diff += "the other kind answered for " + Narrow(name) + "; ";
  // A damaged stream is found and refused for its damage, never as absent.
  if (opened == STG_E_FILENOTFOUND) return diff + "did not find " + Narrow(name) + "; ";
  if (opened == S_OK && got) {
    HRESULT hs = want->type == STGTY_STREAM ? s->Stat(&st, STATFLAG_DEFAULT) : sub->Stat(&st, STATFLAG_DEFAULT);
    if (hs != S_OK) return diff + "no stat; ";
    if (std::u16string(st.pwcsName) != want->name || st.type != want->type || st.cbSize.QuadPart != want->size)
      diff += "found another element for " + Narrow(name) + " (" + Narrow(st.pwcsName) + "); ";
    CoTaskMemFree(st.pwcsName);
  }
  if (want->type == STGTY_STREAM) {
    // The direct read finds the same stream and answers what the stream answers (the stream
    // object is let go first: an open stream is refused to it).
    HRESULT throughHr = opened;
    std::string through;
    if (s) {
      through.resize(std::size_t(want->size));
      ULONG read = 0;
      if (!through.empty()) throughHr = s->Read(through.data(), ULONG(through.size()), &read);
      through.resize(read);
      s.reset();
    }
    tv::ComPtr<tv::ITvStorageRead> direct;
    std::string bytes;
    ULONGLONG size = 0;
    auto room = [](void* context, ULONGLONG n) -> void* {
      auto* out = static_cast<std::string*>(context);
      out->resize(std::size_t(n));
      return out->data();
    };
    if (stg->QueryInterface(tv::IID_ITvStorageRead, direct.put_void()) != S_OK) return diff + "no direct reads; ";
    const HRESULT directHr = direct->ReadChildStream(name.c_str(), ~0ull, room, &bytes, &size);
    if (directHr != throughHr || (directHr == S_OK && bytes != through))
      diff += "the direct read differs for " + Narrow(name) + "; ";
  }
  return diff;
}

// Every child by its own name, upper-cased and lower-cased, and names that are not there.
std::string CheckStorage(IStorage* stg, bool damaged, int depth = 0) {
  std::string diff;
  const std::vector<Child> kids = Enumerated(stg);
  for (const Child& k : kids) {
    for (const std::u16string& n : {k.name, Upper(k.name), Lower(k.name)}) diff += CheckLookup(stg, kids, n, damaged);
    if (k.name.size() < 31) diff += CheckLookup(stg, kids, k.name + u"x", damaged);
    if (!k.name.empty()) diff += CheckLookup(stg, kids, k.name.substr(0, k.name.size() - 1), damaged);
    if (k.type == STGTY_STORAGE && depth < 8) {
      tv::ComPtr<IStorage> sub;
      if (stg->OpenStorage(k.name.c_str(), nullptr, kRead, nullptr, 0, sub.put()) == S_OK)
        diff += CheckStorage(sub.get(), damaged, depth + 1);
    }
  }
  return diff;
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::path root(TV_CORPUS_DIR);
  if (!std::filesystem::exists(root, ec)) return files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    if (e.is_regular_file() && (e.path().extension() == ".msg" || e.path().string().find("/cfb/") != std::string::npos))
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(StorageNameIndex, EveryChildOfEveryCorpusStorageIsFoundAsTheListHasIt) {
  const auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus folder absent: " << TV_CORPUS_DIR;
  int opened = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    tv::ComPtr<IStorage> root;
    // Shared with other readers: the corpus files are read by other tests at the same time.
    if (StgOpenStorage(W(f).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put()) != S_OK) continue;
    ++opened;
    EXPECT_EQ(CheckStorage(root.get(), true), "");
  }
  EXPECT_GT(opened, 50);
}

// Many creations, removals, renames (some only of case) and replacements in storages of a few
// and of many children, each checked at once, in the same open and after reopening.
TEST(StorageNameIndex, LookUpsFollowEveryChangeInOneOpen) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  std::mt19937 rng(7);
  std::vector<std::u16string> pool;
  for (int i = 0; i < 90; ++i) {
    std::string n = i % 3 == 0 ? "__substg1.0_" + std::to_string(1000 + i * 37) + "001F" : (i % 3 == 1 ? "Item" : "iTEM") + std::to_string(i);
    pool.push_back(W(n));
  }
  auto randomCase = [&](std::u16string s) {
    for (auto& c : s) {
      if (rng() % 2) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    }
    return s;
  };
  for (int step = 0; step < 400; ++step) {
    const std::u16string a = pool[rng() % pool.size()], b = pool[rng() % pool.size()];
    switch (rng() % 5) {
      case 0:
      case 1: {
        tv::ComPtr<IStream> s;
        (void)root->CreateStream(randomCase(a).c_str(), kRWX | (rng() % 2 ? STGM_CREATE : 0), 0, 0, s.put());
        if (s) (void)s->Write("data", 4, nullptr);
        break;
      }
      case 2: (void)root->DestroyElement(randomCase(a).c_str()); break;
      case 3: (void)root->RenameElement(randomCase(a).c_str(), randomCase(b).c_str()); break;
      case 4: (void)root->RenameElement(a.c_str(), randomCase(a).c_str()); break;  // only the case changes
    }
    if (step % 20 == 0 || step == 399) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::string diff;
      for (const std::u16string& n : pool) diff += CheckLookup(root.get(), Enumerated(root.get()), randomCase(n), false);
      ASSERT_EQ(diff, "");
    }
    if (step == 200) {
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
  }
  EXPECT_GE(Enumerated(root.get()).size(), 8u);  // the index is in use
  root.reset();
  ASSERT_EQ(StgOpenStorage(W(path).c_str(), nullptr, kRead, nullptr, 0, root.put()), S_OK);
  EXPECT_EQ(CheckStorage(root.get(), false), "");
}

// Names beyond ASCII (upper-cased by the table of this file system, not by ASCII rules), of
// every length up to 31, with units of 0x80 and more at every place, in a storage large enough
// for an index and in one too small for it.
TEST(StorageNameIndex, NamesBeyondAsciiAreFoundUpToCase) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  const char16_t odd[] = {0xE9, 0xFF, 0x3B1, 0x430, 0x450, 0xFF41, 0x100, 0x17F, 0x8000, 0xFFFF, 0x7F, 0xB5};
  std::vector<std::u16string> names;
  for (unsigned len = 1; len <= 31; len += 3)
    for (unsigned k = 0; k < sizeof odd / sizeof odd[0]; ++k) {
      std::u16string n;
      for (unsigned i = 0; i < len; ++i) n.push_back(i == (k * 7) % len ? odd[k] : char16_t(u'a' + (i + k) % 26));
      names.push_back(n);
    }
  tv::ComPtr<IStorage> few;
  ASSERT_EQ(root->CreateStorage(u"few", kRWX, 0, 0, few.put()), S_OK);
  for (std::size_t i = 0; i < names.size(); ++i) {
    tv::ComPtr<IStream> s;
    const HRESULT hr = root->CreateStream(names[i].c_str(), kRWX, 0, 0, s.put());
    if (hr == STG_E_FILEALREADYEXISTS) continue;  // equal up to case to one made before
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(s->Write(&i, sizeof i, nullptr), S_OK);
    if (i < 5) {
      tv::ComPtr<IStream> t;
      ASSERT_EQ(few->CreateStream(names[i].c_str(), kRWX, 0, 0, t.put()), S_OK);
    }
  }
  few.reset();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(CheckStorage(root.get(), false), "");
  const std::vector<Child> kids = Enumerated(root.get());
  std::string diff;
  for (const std::u16string& n : names) diff += CheckLookup(root.get(), kids, Upper(n), false);
  EXPECT_EQ(diff, "");
  root.reset();
  ASSERT_EQ(StgOpenStorage(W(path).c_str(), nullptr, kRead, nullptr, 0, root.put()), S_OK);
  EXPECT_EQ(CheckStorage(root.get(), false), "");
}

// A tree whose writer gave two children one name (up to case): the look-up finds the first of
// them as listed, and a name that is not there is answered as damage.
TEST(StorageNameIndex, ADamagedTreeWithTwoChildrenOfOneNameFindsTheFirst) {
  TempDir dir;
  const std::string path = dir.path("f.cfb");
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(W(path).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(PutStream(root.get(), "name" + std::to_string(10 + i), std::string(i + 1, 'v')), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  std::string bytes = ReadFileBytes(path);
  const fmt::Header& h = *fmt::HeaderAt(bytes.data());
  const std::size_t dirAt = fmt::SectorOffset(h.firstDirectorySector.get(), h.sectorShift.get());
  // Every stream whose name ends in 3, 5 or 7 is renamed in place to NAME11 (the tree's order
  // no longer holds).
  int renamed = 0;
  for (std::size_t e = dirAt; e + fmt::kEntrySize <= bytes.size() && e < dirAt + 4 * 512; e += fmt::kEntrySize) {
    auto* d = fmt::EntryAt(&bytes[e]);
    if (d->type != fmt::kStream || d->nameBytes.get() != 14) continue;
    const char16_t last = char16_t(d->name[5].get());
    if (last != u'3' && last != u'5' && last != u'7') continue;
    const char16_t upper[] = u"NAME11";
    for (int i = 0; i < 6; ++i) d->name[i].set(upper[i]);
    ++renamed;
  }
  ASSERT_EQ(renamed, 3);
  WriteFileBytes(path, bytes);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorage(W(path).c_str(), nullptr, kRead, nullptr, 0, root.put()), S_OK);
  const std::vector<Child> kids = Enumerated(root.get());
  ASSERT_EQ(kids.size(), 12u);
  int equal = 0;
  for (const Child& k : kids) equal += tv::cfb::CompareNames(k.name, u"name11") == 0;
  EXPECT_EQ(equal, 4);
  std::string diff;
  for (const Child& k : kids) diff += CheckLookup(root.get(), kids, k.name, false);
  diff += CheckLookup(root.get(), kids, u"name11", false);
  EXPECT_EQ(diff, "");
  // A name that is not there, in a tree found broken: damage.
  tv::ComPtr<IStream> s;
  HRESULT hr = root->OpenStream(u"absent", nullptr, kRead, 0, s.put());
  EXPECT_TRUE(hr == STG_E_DOCFILECORRUPT || hr == STG_E_FILENOTFOUND) << std::hex << hr;
}
