// The children of a storage form a red-black tree in the file. Many random creations, removals
// and renames, committed now and then, must leave every tree valid as stored (names in order,
// no red node with a red child, the same number of black nodes on every path) and holding
// exactly the elements the storage has, and each change may rewrite only a few entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "format.h"
#include "mem_lockbytes.h"
#include "tv/bytes.h"
#include "storage_util.h"
#include "tv/seams/storage.h"

using namespace st;
namespace fmt = tv::cfb::format;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Names compare by length, then by upper-cased units (plain ASCII names here).
bool NameLess(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = (char)std::toupper((unsigned char)a[i]), y = (char)std::toupper((unsigned char)b[i]);
    if (x != y) return x < y;
  }
  return false;
}

struct StoredDirectory {
  std::vector<fmt::DirectoryEntry> entries;
  std::string Name(std::uint32_t e) const {
    std::string n;
    for (unsigned k = 0; k + 1 < entries[e].nameBytes.get() / 2u; ++k) n += (char)entries[e].name[k].get();
    return n;
  }
};

StoredDirectory ReadDirectory(const std::string& bytes) {
  StoredDirectory d;
  const fmt::Header& h = *fmt::HeaderAt(bytes.data());
  unsigned shift = h.sectorShift.get(), size = 1u << shift, per = size / 4;
  std::vector<std::uint32_t> fat;
  for (std::uint32_t i = 0; i < h.fatSectorCount.get() && i < 109; ++i)
    for (unsigned k = 0; k < per; ++k)
      fat.push_back(tv::bytes::Load32((const std::uint8_t*)bytes.data() + fmt::SectorOffset(h.difat[i].get(), shift) + 4 * k));
  for (std::uint32_t s = h.firstDirectorySector.get(); s < fmt::kMaxRegularSector && d.entries.size() < 100000; s = fat.at(s))
    for (unsigned k = 0; k < size / fmt::kEntrySize; ++k) {
      fmt::DirectoryEntry e;
      std::memcpy(&e, bytes.data() + fmt::SectorOffset(s, shift) + k * fmt::kEntrySize, sizeof e);
      d.entries.push_back(e);
    }
  return d;
}

// Checks the tree below `node`; answers its black height (-1 when broken) and collects the
// names in order.
int CheckTree(const StoredDirectory& d, std::uint32_t node, std::vector<std::string>* names, int depth = 0) {
  if (node == fmt::kNoEntry) return 0;
  if (node >= d.entries.size() || depth > 64) return -1;
  const fmt::DirectoryEntry& e = d.entries[node];
  bool red = e.color == fmt::kRed;
  if (!red && e.color != fmt::kBlack) return -1;
  for (std::uint32_t k : {e.leftSibling.get(), e.rightSibling.get()})
    if (red && k != fmt::kNoEntry && k < d.entries.size() && d.entries[k].color == fmt::kRed) return -1;
  int l = CheckTree(d, e.leftSibling.get(), names, depth + 1);
  names->push_back(d.Name(node));
  int r = CheckTree(d, e.rightSibling.get(), names, depth + 1);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (red ? 0 : 1);
}

TEST(StorageTrees, RandomChangesKeepEveryStoredTreeValidAndTouchFewEntries) {
  TempDir dir;
  std::string path = dir.path("t.cfb");
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  tv::ComPtr<IStorage> sub;
  ASSERT_EQ(root->CreateStorage(u"sub", kRWX, 0, 0, sub.put()), S_OK);
  std::map<std::string, std::set<std::string, decltype(&NameLess)>> model;
  model.emplace("", std::set<std::string, decltype(&NameLess)>(&NameLess));
  model.emplace("sub", std::set<std::string, decltype(&NameLess)>(&NameLess));
  model[""].insert("sub");
  std::mt19937 rng(20261218);
  auto randomName = [&] {
    std::string n = "n";
    unsigned len = 1 + rng() % 6;
    for (unsigned i = 0; i < len; ++i) n += (char)((rng() % 2 ? 'a' : 'A') + rng() % 6);
    return n;
  };
  for (int round = 0; round < 12; ++round) {
    for (int op = 0; op < 120; ++op) {
      bool inSub = rng() % 3 == 0;
      IStorage* stg = inSub ? sub.get() : root.get();
      auto& names = model[inSub ? "sub" : ""];
      std::string n = randomName();
      std::u16string wn = W(n);
      unsigned kind = rng() % 10;
      if (names.count(n) && n != "sub") {
        if (kind < 4) {
          ASSERT_EQ(stg->DestroyElement(wn.c_str()), S_OK) << n;
          names.erase(n);
        } else if (kind < 7) {
          std::string to = randomName();
          std::u16string wt = W(to);
          if (names.count(to)) continue;
          ASSERT_EQ(stg->RenameElement(wn.c_str(), wt.c_str()), S_OK) << n << " -> " << to;
          names.erase(n);
          names.insert(to);
        }
      } else if (!names.count(n)) {
        ASSERT_EQ(PutStream(stg, n, std::string(rng() % 100, 'x')), S_OK) << n;
        names.insert(n);
      }
    }
    tv::seams::ResetStorage();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    std::uint64_t written = tv::seams::storage().bytesWritten;
    tv::seams::ResetStorage();
    std::string bytes = ReadFileBytes(path);
    StoredDirectory d = ReadDirectory(bytes);
    // Each storage's stored tree: valid, and its names the model's, in order.
    std::uint32_t subEntry = fmt::kNoEntry;
    for (std::uint32_t e = 0; e < d.entries.size(); ++e)
      if (d.entries[e].type == fmt::kStorage && d.Name(e) == "sub") subEntry = e;
    ASSERT_NE(subEntry, fmt::kNoEntry);
    for (auto [which, entry] : {std::pair<std::string, std::uint32_t>{"", 0}, {"sub", subEntry}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", storage '" + which + "'");
      std::vector<std::string> inOrder;
      EXPECT_GE(CheckTree(d, d.entries[entry].child.get(), &inOrder), 0) << "the stored tree is not a valid red-black tree";
      std::vector<std::string> expected(model[which].begin(), model[which].end());
      EXPECT_EQ(inOrder, expected);
      if (d.entries[entry].child.get() != fmt::kNoEntry) {
        EXPECT_EQ(d.entries[d.entries[entry].child.get()].color, fmt::kBlack) << "the root of a tree is black";
      }
    }
    // 120 changes over a few hundred entries: far fewer directory sectors than the whole
    // directory are rewritten, whatever else the commit writes.
    EXPECT_LT(written, bytes.size()) << "round " << round;
  }
  sub.reset();
  root.reset();
  std::map<std::string, std::string> content;
  ASSERT_EQ(DumpFile(path, &content), S_OK);
  std::size_t streams = model[""].size() - 1 + model["sub"].size();
  EXPECT_EQ(content.size(), streams);
}

}  // namespace

namespace {

// Some writers leave every node of a tree black (in order, but not balanced as the colours
// claim). A change to such a storage is made on the tree as it is: the few entries it touches
// are written, the others stay, and the names stay in order.
TEST(StorageTrees, ATreeInOrderWithForeignColoursIsChangedInPlace) {
  TempDir dir;
  std::string path = dir.path("black.cfb");
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  std::set<std::string, decltype(&NameLess)> names(&NameLess);
  for (int i = 0; i < 300; ++i) {
    std::string n = "s" + std::to_string(i * 7919 % 1000);
    ASSERT_EQ(PutStream(root.get(), n, std::string(10, 'x')), S_OK);
    names.insert(n);
  }
  root.reset();
  // Every entry black.
  std::string bytes = ReadFileBytes(path);
  {
    const fmt::Header& h = *fmt::HeaderAt(bytes.data());
    StoredDirectory d = ReadDirectory(bytes);
    std::vector<std::uint32_t> fat;
    for (unsigned k = 0; k < 128; ++k)
      fat.push_back(tv::bytes::Load32((const std::uint8_t*)bytes.data() + fmt::SectorOffset(h.difat[0].get(), 9) + 4 * k));
    std::uint32_t e = 0;
    for (std::uint32_t s = h.firstDirectorySector.get(); s < fmt::kMaxRegularSector; s = fat.at(s))
      for (unsigned k = 0; k < 4; ++k, ++e)
        if (d.entries[e].type != fmt::kUnused) bytes[fmt::SectorOffset(s, 9) + k * fmt::kEntrySize + offsetof(fmt::DirectoryEntry, color)] = fmt::kBlack;
    WriteFileBytes(path, bytes);
    std::vector<std::string> inOrder;
    ASSERT_LT(CheckTree(ReadDirectory(bytes), ReadDirectory(bytes).entries[0].child.get(), &inOrder), 0)
        << "the all-black tree should break the red-black rules";
  }
  const std::string gone = *std::next(names.begin(), 100), moved = *std::next(names.begin(), 200);
  const std::u16string wGone = W(gone), wMoved = W(moved), wRenamed = W(moved + " renamed");
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put()), S_OK);
  tv::seams::ResetStorage();
  ASSERT_EQ(PutStream(root.get(), "new one", std::string(20, 'n')), S_OK);
  ASSERT_EQ(root->DestroyElement(wGone.c_str()), S_OK);
  ASSERT_EQ(root->RenameElement(wMoved.c_str(), wRenamed.c_str()), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  std::uint64_t written = tv::seams::storage().bytesWritten;
  tv::seams::ResetStorage();
  root.reset();
  names.insert("new one");
  names.erase(gone);
  names.erase(moved);
  names.insert(moved + " renamed");
  // The directory sectors of the dozen entries the three changes touch, a FAT sector, mini-stream
  // and mini-FAT sectors, the header: far less than the 75 sectors of the directory.
  EXPECT_LE(written, 24u * 512) << "the whole tree was rewritten";
  std::string after = ReadFileBytes(path);
  StoredDirectory d = ReadDirectory(after);
  std::vector<std::string> inOrder;
  CheckTree(d, d.entries[0].child.get(), &inOrder);
  EXPECT_EQ(inOrder, std::vector<std::string>(names.begin(), names.end()));
  std::map<std::string, std::string> content;
  ASSERT_EQ(DumpFile(path, &content), S_OK);
  EXPECT_EQ(content.size(), names.size());
  bool opened = false;
  auto view = OlefileView(path, &opened);
  if (view) {
    EXPECT_TRUE(opened);
    EXPECT_EQ(view->size(), names.size());
  }
}

}  // namespace

namespace {

// One red-black tree over the keys 0..n-1: each node's children (-1 for none) and colour.
struct Shape {
  int root = -1;
  std::vector<int> left, right;
  std::vector<bool> red;
};

// Every valid red-black tree over keys [lo, hi] whose black height is `blacks`, its root red
// only when `redRoot` allows (a red parent forbids it). The root of the whole tree may be red:
// the rules the directory checks a stored tree by do not ask for a black root.
void Shapes(int lo, int hi, int blacks, bool redRoot, int n, std::vector<Shape>* out) {
  if (lo > hi) {
    if (blacks == 0) {
      Shape s;
      s.left.assign(n, -1);
      s.right.assign(n, -1);
      s.red.assign(n, false);
      out->push_back(s);
    }
    return;
  }
  for (int k = lo; k <= hi; ++k)
    for (bool red : {false, true}) {
      if (red && !redRoot) continue;
      const int below = blacks - (red ? 0 : 1);
      if (below < 0) continue;
      std::vector<Shape> ls, rs;
      Shapes(lo, k - 1, below, !red, n, &ls);
      if (ls.empty()) continue;
      Shapes(k + 1, hi, below, !red, n, &rs);
      for (const Shape& l : ls)
        for (const Shape& r : rs) {
          Shape s;
          s.root = k;
          s.left.resize(n);
          s.right.resize(n);
          s.red.resize(n);
          for (int i = 0; i < n; ++i) {
            const Shape& from = i < k ? l : r;
            s.left[i] = from.left[i];
            s.right[i] = from.right[i];
            s.red[i] = from.red[i];
          }
          s.left[k] = l.root;
          s.right[k] = r.root;
          s.red[k] = red;
          out->push_back(s);
        }
    }
}

// Where each directory entry of a compound file lies in its bytes (512-byte sectors, one FAT
// sector: the small files made here).
std::vector<std::size_t> EntryOffsets(const std::vector<std::uint8_t>& bytes) {
  const fmt::Header& h = *fmt::HeaderAt(bytes.data());
  std::vector<std::size_t> at;
  const std::size_t fat = fmt::SectorOffset(h.difat[0].get(), 9);
  for (std::uint32_t s = h.firstDirectorySector.get(); s < fmt::kMaxRegularSector && at.size() < 4096;
       s = tv::bytes::Load32(bytes.data() + fat + 4 * s))
    for (unsigned k = 0; k < 4; ++k) at.push_back(fmt::SectorOffset(s, 9) + k * fmt::kEntrySize);
  return at;
}

// A child of the root given every shape a valid red-black tree can have (up to eleven children,
// red roots among them), then each insertion (in every gap between the names) and each removal
// committed: the stored tree stays a valid red-black tree holding exactly the names expected.
TEST(StorageTrees, EveryValidShapeTakesEachInsertionAndRemoval) {
  // Names of one length order by their letters: the children take b, d, f, ..., the new names
  // the letters between them.
  auto child = [](int i) { return std::string(1, (char)('b' + 2 * i)); };
  auto gap = [](int i) { return std::string(1, (char)('a' + 2 * i)); };
  std::size_t redRoots = 0;
  for (int n = 0; n <= 11; ++n) {
    tv::ComPtr<tv::test::MemLockBytes> made = tv::Adopt(new tv::test::MemLockBytes);
    {
      tv::ComPtr<IStorage> root;
      ASSERT_EQ(StgCreateDocfileOnILockBytes(made.get(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
      for (int i = 0; i < n; ++i) ASSERT_EQ(PutStream(root.get(), child(i), child(i)), S_OK);
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    const std::vector<std::uint8_t> base = made->Bytes();
    const std::vector<std::size_t> at = EntryOffsets(base);
    std::vector<std::uint32_t> entryOf(n, fmt::kNoEntry);
    for (std::uint32_t e = 1; e < at.size(); ++e) {
      const fmt::DirectoryEntry* d = fmt::EntryAt(base.data() + at[e]);
      if (d->type == fmt::kStream && d->nameBytes.get() == 4) entryOf[(d->name[0].get() - 'b') / 2] = e;
    }
    std::vector<Shape> shapes;
    for (int blacks = 0; blacks <= 4; ++blacks) Shapes(0, n - 1, blacks, true, n, &shapes);
    ASSERT_FALSE(shapes.empty());
    for (std::size_t si = 0; si < shapes.size(); ++si) {
      const Shape& s = shapes[si];
      redRoots += s.root >= 0 && s.red[s.root];
      std::vector<std::uint8_t> planted = base;
      auto link = [&](int k) { return k < 0 ? fmt::kNoEntry : entryOf[k]; };
      fmt::EntryAt(planted.data() + at[0])->child.set(link(s.root));
      for (int i = 0; i < n; ++i) {
        fmt::DirectoryEntry* d = fmt::EntryAt(planted.data() + at[entryOf[i]]);
        d->leftSibling.set(link(s.left[i]));
        d->rightSibling.set(link(s.right[i]));
        d->color = s.red[i] ? fmt::kRed : fmt::kBlack;
      }
      // 0..n: insert gap(op); n+1..2n: remove child(op - n - 1).
      for (int op = 0; op <= 2 * n; ++op) {
        const bool insert = op <= n;
        const std::string name = insert ? gap(op) : child(op - n - 1);
        SCOPED_TRACE(std::to_string(n) + " children, shape " + std::to_string(si) + (insert ? ", inserting " : ", removing ") + name);
        tv::ComPtr<tv::test::MemLockBytes> mem = tv::Adopt(new tv::test::MemLockBytes(planted.data(), planted.size()));
        {
          tv::ComPtr<IStorage> root;
          ASSERT_EQ(StgOpenStorageOnILockBytes(mem.get(), nullptr, kRWX, nullptr, 0, root.put()), S_OK);
          if (insert) ASSERT_EQ(PutStream(root.get(), name, name), S_OK);
          else ASSERT_EQ(root->DestroyElement(W(name).c_str()), S_OK);
          ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        }
        std::vector<std::string> expected;
        for (int i = 0; i < n; ++i) expected.push_back(child(i));
        if (insert) expected.push_back(name);
        else expected.erase(std::find(expected.begin(), expected.end(), name));
        std::sort(expected.begin(), expected.end());
        const std::string after(mem->Bytes().begin(), mem->Bytes().end());
        StoredDirectory d = ReadDirectory(after);
        std::vector<std::string> inOrder;
        EXPECT_GE(CheckTree(d, d.entries[0].child.get(), &inOrder), 0) << "the stored tree is not a valid red-black tree";
        EXPECT_EQ(inOrder, expected);
      }
    }
  }
  EXPECT_GT(redRoots, 0u) << "the shapes include trees with a red root";
}

}  // namespace
