// Compound files read and written here agree with independent readers: python3-olefile for every
// corpus file, and olefile, libgsf and libolecf for files this layer creates and changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "cfb_check.h"
#include "storage_util.h"

using namespace st;

namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::path root(TV_CORPUS_DIR);
  if (!std::filesystem::exists(root, ec)) return files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file()) continue;
    std::string p = e.path().string();
    bool inCfb = p.find("/cfb/") != std::string::npos;
    if (inCfb || e.path().extension() == ".msg") files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Compares our reading of `file` with olefile's; answers a description of every difference.
// A stream we refuse is accepted only where olefile read something else than the directory's size
// (it cuts a chain that ends early, or a size beyond the file, down to what the chain holds).
std::string CompareViews(const std::map<std::string, std::string>* theirs, const std::map<std::string, std::string>& ours,
                         const std::map<std::string, std::uint64_t>& refused) {
  std::ostringstream diff;
  for (auto& [path, view] : *theirs) {
    auto it = ours.find(path);
    if (view == "ERROR") continue;  // olefile refuses that stream; ours may read or refuse it
    auto r = refused.find(path);
    if (r != refused.end() && std::to_string(r->second) != view.substr(0, view.find('\t'))) continue;
    if (it == ours.end()) {
      diff << "missing " << path << "; ";
    } else if (SizeCrc(it->second) != view) {
      diff << "differs " << path << " (" << SizeCrc(it->second) << " vs " << view << "); ";
    }
  }
  for (auto& [path, data] : ours)
    if (!theirs->count(path)) diff << "extra " << path << "; ";
  return diff.str();
}

std::string CompareWithOlefile(const std::string& file, const std::map<std::string, std::string>& ours) {
  bool opened = false;
  auto theirs = OlefileView(file, &opened);
  if (!theirs) return "";
  if (!opened) return "olefile cannot open it";
  return CompareViews(&*theirs, ours, {});
}

}  // namespace

TEST(StorageInterop, EveryCorpusFileReadsAsOlefileReadsIt) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus folder absent: " << TV_CORPUS_DIR;
  auto views = OlefileViews(files);
  if (!views) GTEST_SKIP() << "python3-olefile is not installed";
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    std::map<std::string, std::string> ours;
    std::map<std::string, std::uint64_t> refused;
    HRESULT hr = DumpFile(f, &ours, &refused);
    // Damaged parts are refused where they are reached; everything else reads as olefile reads it.
    EXPECT_TRUE(hr == S_OK || hr == STG_E_DOCFILECORRUPT) << std::hex << hr;
    const OlefileResult& theirs = (*views)[f];
    if (theirs.opened) {  // what olefile cannot open at all is not compared
      EXPECT_EQ(CompareViews(&theirs.streams, ours, refused), "");
    }
  }
}

namespace {

// A layout with something of everything: mini and regular streams on both sides of the cutoff,
// an empty stream, nested storages and a storage of 120 entries.
std::map<std::string, std::string> SampleContent() {
  std::map<std::string, std::string> m;
  auto bytes = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = (char)((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
  };
  m["empty"] = "";
  m["small"] = bytes(100, 1);
  m["just below"] = bytes(4095, 2);
  m["cutoff"] = bytes(4096, 3);
  m["large"] = bytes(70000, 4);
  m["sub/inner"] = bytes(300, 5);
  m["sub/deeper/leaf"] = bytes(9000, 6);
  for (int i = 0; i < 120; ++i) m["many/item" + std::to_string(i)] = bytes((std::size_t)(i * 37 % 500), i);
  m["\x03Odd name"] = bytes(200, 9);  // a control character leads, as in property-set names
  return m;
}

// A reader's message that the file is invalid is a disagreement, whatever its exit status.
bool CallsInvalid(std::string text) {
  for (char& c : text) c = (char)std::tolower((unsigned char)c);
  return text.find("invalid") != std::string::npos || text.find("corrupt") != std::string::npos;
}

std::string ToolsDisagree(const std::string& file, const std::map<std::string, std::string>& expect) {
  std::ostringstream diff;
  std::map<std::string, std::string> ours;
  HRESULT hr = DumpFile(file, &ours);
  if (hr != S_OK) diff << "our reread failed " << std::hex << hr << std::dec << "; ";
  if (ours != expect) diff << "our reread differs; ";
  diff << CompareWithOlefile(file, expect);
  if (HaveTool("gsf")) {
    int rc = 0;
    auto list = RunCommand("gsf list " + Quote(file) + " 2>&1", &rc);
    if (!list || rc != 0) diff << "gsf list failed: " << (list ? *list : "") << "; ";
    // gsf says so and still exits 0 when the tables are wrong ("This OLE2 file is invalid").
    if (list && CallsInvalid(*list)) diff << "gsf list: " << list->substr(0, 300) << "; ";
    for (auto& [path, data] : expect) {
      if (path[0] == '\x03') continue;  // not addressable on a command line
      auto out = RunCommand("gsf cat " + Quote(file) + " " + Quote(path) + " 2>/dev/null", &rc);
      if (!out || rc != 0 || *out != data) diff << "gsf cat " << path << " differs; ";
    }
  } else {
    std::printf("[ note ] gsf (libgsf-bin) not installed: its checks skipped\n");
  }
  if (HaveTool("olecfexport") && HaveTool("olecfinfo")) {
    int rc = 0;
    auto info = RunCommand("olecfinfo " + Quote(file) + " 2>&1", &rc);
    if (!info || rc != 0) diff << "olecfinfo failed (" << rc << "): " << (info ? info->substr(info->size() > 300 ? info->size() - 300 : 0) : "") << "; ";
    if (info && CallsInvalid(*info)) diff << "olecfinfo: " << info->substr(0, 300) << "; ";
    TempDir t;
    std::string target = t.path("x");
    auto out = RunCommand("olecfexport -t " + Quote(target) + " " + Quote(file) + " 2>&1", &rc);
    if (!out || rc != 0) diff << "olecfexport failed: " << (out ? *out : "") << "; ";
    for (auto& [path, data] : expect) {
      if (path[0] == '\x03') continue;
      std::string got = ReadFileBytes(target + ".export/" + path + "/StreamData.bin");
      if (got != data) diff << "olecfexport " << path << " differs (" << got.size() << " vs " << data.size() << "); ";
    }
  } else {
    std::printf("[ note ] olecfinfo/olecfexport (libolecf-utils) not installed: their checks skipped\n");
  }
  return diff.str();
}

tv::ComPtr<IStorage> Create(const std::string& path, unsigned sectorSize) {
  std::u16string w = W(path);
  tv::ComPtr<IStorage> stg;
  STGOPTIONS opt = {1, 0, sectorSize, nullptr};
  HRESULT hr = StgCreateStorageEx(w.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, STGFMT_DOCFILE, 0,
                                  &opt, nullptr, IID_IStorage, (void**)stg.put());
  EXPECT_EQ(hr, S_OK);
  return stg;
}

tv::ComPtr<IStorage> OpenRW(const std::string& path) {
  std::u16string w = W(path);
  tv::ComPtr<IStorage> stg;
  EXPECT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, stg.put()), S_OK);
  return stg;
}

HRESULT Resize(IStorage* root, const std::string& path, std::size_t size, char fill,
               std::map<std::string, std::string>* model) {
  HRESULT hr = PutStream(root, path, std::string(size, fill));
  (*model)[path] = std::string(size, fill);
  return hr;
}

}  // namespace

class StorageToolMatrix : public ::testing::TestWithParam<unsigned> {};

TEST_P(StorageToolMatrix, CreatedAndChangedFilesReadTheSameEverywhere) {
  TempDir dir;
  std::string file = dir.path("made.cfb");
  auto model = SampleContent();
  {
    tv::ComPtr<IStorage> root = Create(file, GetParam());
    ASSERT_NE(root, nullptr);
    for (auto& [path, data] : model) ASSERT_EQ(PutStream(root.get(), path, data), S_OK) << path;
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
  }
  EXPECT_EQ(ToolsDisagree(file, model), "") << "after creation";

  // A mini stream grows past the cutoff, a regular one shrinks below it, elements come and go
  // in the storage of 120 entries.
  {
    tv::ComPtr<IStorage> root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(Resize(root.get(), "small", 5000, 'g', &model), S_OK);
    ASSERT_EQ(Resize(root.get(), "large", 1000, 's', &model), S_OK);
    tv::ComPtr<IStorage> many;
    ASSERT_EQ(root->OpenStorage(u"many", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, many.put()), S_OK);
    for (int i = 0; i < 120; i += 3) {
      std::string name = "item" + std::to_string(i);
      std::u16string w = W(name);
      ASSERT_EQ(many->DestroyElement(w.c_str()), S_OK);
      model.erase("many/" + name);
    }
    many.reset();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Resize(root.get(), "many/added" + std::to_string(i), (std::size_t)i * 150, 'a', &model), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
  }
  EXPECT_EQ(ToolsDisagree(file, model), "") << "after growing, shrinking, adding and destroying";

  // And back: the grown stream shrinks under the cutoff again, the shrunk one grows.
  {
    tv::ComPtr<IStorage> root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(Resize(root.get(), "small", 10, 'h', &model), S_OK);
    ASSERT_EQ(Resize(root.get(), "large", 80000, 'L', &model), S_OK);
    root.reset();  // the final release publishes
  }
  EXPECT_EQ(ToolsDisagree(file, model), "") << "after the way back";
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, StorageToolMatrix, ::testing::Values(512u, 4096u));

TEST(StorageInterop, FilesWhoseFatNeedsChainedDifatSectors) {
  // 9 MiB in 512-byte sectors needs more FAT sectors than the header's 109 DIFAT entries list.
  TempDir dir;
  std::string file = dir.path("difat.cfb");
  std::map<std::string, std::string> model;
  std::string big(9u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + (i >> 12));
  {
    tv::ComPtr<IStorage> root = Create(file, 512);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(PutStream(root.get(), "big", big), S_OK);
    ASSERT_EQ(PutStream(root.get(), "small", "tiny"), S_OK);
    root.reset();
  }
  model["big"] = big;
  model["small"] = "tiny";
  std::string bytes = ReadFileBytes(file);
  ASSERT_GT(bytes.size(), 9u << 20);
  EXPECT_NE((unsigned char)bytes[72], 0) << "the file has DIFAT sectors";
  std::map<std::string, std::string> ours;
  ASSERT_EQ(DumpFile(file, &ours), S_OK);
  EXPECT_EQ(ours, model);
  EXPECT_EQ(CompareWithOlefile(file, model), "");
  // A small change in the middle, then a shrink that gives up the DIFAT sectors again.
  {
    tv::ComPtr<IStorage> root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    tv::ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"big", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
    LARGE_INTEGER at;
    at.QuadPart = 8u << 20;
    ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Write("changed", 7, nullptr), S_OK);
    s.reset();
    root.reset();
  }
  std::memcpy(&model["big"][8u << 20], "changed", 7);
  ASSERT_EQ(DumpFile(file, &ours), S_OK);
  EXPECT_EQ(ours, model);
  EXPECT_EQ(CompareWithOlefile(file, model), "");
  {
    tv::ComPtr<IStorage> root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    tv::ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"big", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
    ULARGE_INTEGER size;
    size.QuadPart = 1u << 20;
    ASSERT_EQ(s->SetSize(size), S_OK);
    s.reset();
    root.reset();
  }
  model["big"].resize(1u << 20);
  ASSERT_EQ(DumpFile(file, &ours), S_OK);
  EXPECT_EQ(ours, model);
  EXPECT_EQ(CompareWithOlefile(file, model), "");
  EXPECT_LT(ReadFileBytes(file).size(), 3u << 20) << "the freed end is cut off";
}

TEST(StorageInterop, ChangedCorpusFilesKeepEverythingElseAsOlefileReadsIt) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus folder absent: " << TV_CORPUS_DIR;
  TempDir dir;
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string copy = dir.path("c" + std::to_string(i));
    WriteFileBytes(copy, ReadFileBytes(files[i]));
    copies.push_back(copy);
  }
  auto before = OlefileViews(copies);
  if (!before) GTEST_SKIP() << "python3-olefile is not installed";
  std::vector<bool> changed(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    tv::ComPtr<IStorage> root;
    std::u16string w = W(copies[i]);
    if (FAILED(StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()))) continue;
    // A new small and a new large stream; damaged files refuse and must stay as they were.
    HRESULT a = PutStream(root.get(), "added small", "little");
    HRESULT b = PutStream(root.get(), "added large", std::string(9000, 'L'));
    changed[i] = SUCCEEDED(a) && SUCCEEDED(b);
    if (!changed[i]) {
      EXPECT_EQ(a, STG_E_DOCFILECORRUPT) << files[i];
    }
    (void)root->Commit(STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE);  // no fsync: keeps the test quick
    root.reset();
    if (!changed[i]) {
      EXPECT_EQ(ReadFileBytes(copies[i]), ReadFileBytes(files[i])) << files[i];
    }
  }
  auto after = OlefileViews(copies);
  ASSERT_TRUE(after);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(files[i]);
    auto& b = (*before)[copies[i]];
    auto& a = (*after)[copies[i]];
    if (!b.opened) continue;
    EXPECT_TRUE(a.opened);
    auto expect = b.streams;
    if (changed[i]) {
      expect["added small"] = SizeCrc("little");
      expect["added large"] = SizeCrc(std::string(9000, 'L'));
    }
    EXPECT_EQ(a.streams, expect);
  }
}

// A stream of 4096 bytes or more cut shorter by SetSize alone (no write) keeps its sectors in
// the FAT: after the commit its chain, read from the raw FAT, ends in ENDOFCHAIN at the new
// length and the sectors it gave up are free; after a later allocation reuses them the chain
// still ends there. Every reader returns the right bytes either way: only the raw table shows it.
TEST(StorageInterop, AStreamShrunkBySetSizeEndsItsChainInTheRawFat) {
  TempDir dir;
  const std::string file = dir.path("shrunk.cfb");
  auto rawChain = [](const std::string& bytes, std::uint32_t start, std::vector<std::uint32_t>* fat) {
    auto load32 = [&](std::size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
      return (std::uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (std::uint32_t)p[3] << 24);
    };
    fat->clear();
    for (unsigned i = 0; i < 109 && i < load32(0x2C); ++i)
      for (unsigned k = 0; k < 128; ++k) fat->push_back(load32(512 + (std::size_t)load32(0x4C + 4 * i) * 512 + 4 * k));
    std::vector<std::uint32_t> chain;
    for (std::uint32_t s = start; s < fat->size() && chain.size() <= fat->size(); s = (*fat)[s]) chain.push_back(s);
    return chain;
  };
  auto startOf = [&](const std::string& name) {
    tv::ComPtr<IStorage> root;
    EXPECT_EQ(Open(file, STGM_READ | STGM_SHARE_EXCLUSIVE, root.put()), S_OK);
    // The entry's start sector, from the raw directory (entries of 128 bytes, name first).
    const std::string bytes = ReadFileBytes(file);
    std::vector<std::uint32_t> fat;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t dirStart = p[0x30] | p[0x31] << 8 | p[0x32] << 16 | (std::uint32_t)p[0x33] << 24;
    for (std::uint32_t s : rawChain(bytes, dirStart, &fat))
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned char* e = p + 512 + (std::size_t)s * 512 + 128 * k;
        std::u16string n;
        for (unsigned i = 0; i < 31 && (e[2 * i] || e[2 * i + 1]); ++i) n += (char16_t)(e[2 * i] | e[2 * i + 1] << 8);
        if (n == W(name)) return (std::uint32_t)(e[0x74] | e[0x75] << 8 | e[0x76] << 16 | (std::uint32_t)e[0x77] << 24);
      }
    ADD_FAILURE() << name << " not in the directory";
    return 0xFFFFFFFFu;
  };
  const std::string data = Noise(10000, 7);
  {
    tv::ComPtr<IStorage> root = Create(file, 512);
    ASSERT_EQ(PutStream(root.get(), "long", data), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  std::vector<std::uint32_t> fat;
  ASSERT_EQ(rawChain(ReadFileBytes(file), startOf("long"), &fat).size(), 20u);
  for (std::size_t cut : {5000u, 4096u}) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    const std::vector<std::uint32_t> before = rawChain(ReadFileBytes(file), startOf("long"), &fat);
    {
      tv::ComPtr<IStorage> root = OpenRW(file);
      tv::ComPtr<IStream> s;
      ASSERT_EQ(root->OpenStream(u"long", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
      ULARGE_INTEGER size;
      size.QuadPart = cut;
      ASSERT_EQ(s->SetSize(size), S_OK);
      s.reset();
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    const std::string bytes = ReadFileBytes(file);
    const std::vector<std::uint32_t> chain = rawChain(bytes, startOf("long"), &fat);
    ASSERT_EQ(chain.size(), (cut + 511) / 512);
    EXPECT_EQ(fat[chain.back()], 0xFFFFFFFEu) << "the shrunk chain's last link is ENDOFCHAIN";
    for (std::uint32_t s : before)
      if (std::find(chain.begin(), chain.end(), s) == chain.end()) {
        EXPECT_EQ(fat[s], 0xFFFFFFFFu) << "sector " << s << " the stream gave up is free";
      }
    EXPECT_EQ(tv::test::AllocationProblems(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "");
    // Another stream takes the freed sectors: the shrunk chain still ends where it was cut.
    {
      tv::ComPtr<IStorage> root = OpenRW(file);
      ASSERT_EQ(PutStream(root.get(), "after " + std::to_string(cut), Noise(6000, 8)), S_OK);
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    const std::string later = ReadFileBytes(file);
    EXPECT_EQ(rawChain(later, startOf("long"), &fat).size(), (cut + 511) / 512);
    EXPECT_EQ(ToolsDisagree(file, [&] {
                std::map<std::string, std::string> m{{"long", data.substr(0, cut)}, {"after 5000", Noise(6000, 8)}};
                if (cut == 4096) m["after 4096"] = Noise(6000, 8);
                return m;
              }()),
              "");
  }
}
