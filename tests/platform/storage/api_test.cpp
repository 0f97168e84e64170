// StgOpenStorage & co. answer as Windows does: sharing between opens of this process and of
// others, read-only files, missing and foreign files, modes, names, element rules and the COM
// lifetime of everything made from one file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "storage_util.h"
#include "mem_lockbytes.h"
#include "tv/owners.h"
#include "tv/seams/storage.h"
#include "tv/share.h"
#include "tv/bytes.h"

#include <cstring>
#include <functional>

using namespace st;

namespace {

// Builds the file most tests start from: stream "s" holding "hello" in the root and stream "t"
// holding "inner" in storage "sub". The root is released before returning, because its exclusive
// open would make the caller's own open a sharing violation.
std::string MakeFile(const TempDir& dir, const std::string& name = "f.cfb") {
  std::string path = dir.path(name);
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  EXPECT_EQ(StgCreateDocfile(w.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, root.put()), S_OK);
  EXPECT_EQ(PutStream(root.get(), "s", "hello"), S_OK);
  EXPECT_EQ(PutStream(root.get(), "sub/t", "inner"), S_OK);
  root.reset();
  return path;
}

// Used for elements as well as for files: streams and storages inside a file are also opened with
// exclusive sharing.
constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

}  // namespace

TEST(StorageOpen, ResultsForMissingForeignAndDamagedFiles) {
  TempDir dir;
  WriteFileBytes(dir.path("text.txt"), "this is not a compound file at all, just text of some length");
  WriteFileBytes(dir.path("empty"), "");
  // The signature is right but the other header fields are zero, so the file is recognized as a
  // compound file and then rejected as damaged. That is a different result from the one for
  // foreign content.
  std::string header(512, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), sig, 8);
  WriteFileBytes(dir.path("badheader"), header);  // byte order mark missing
  // A missing file in an existing folder and a missing folder give different codes. A file that
  // exists but holds something else, even nothing at all, answers "already exists" although the
  // call only opens.
  struct Case {
    std::string path;
    HRESULT expect;
  } cases[] = {
      {dir.path("missing.msg"), STG_E_FILENOTFOUND},
      {dir.path("no/such/folder/x.msg"), STG_E_PATHNOTFOUND},
      {dir.path("text.txt"), STG_E_FILEALREADYEXISTS},
      {dir.path("empty"), STG_E_FILEALREADYEXISTS},
      {dir.path("badheader"), STG_E_INVALIDHEADER},
  };
  for (const auto& c : cases) {
    tv::ComPtr<IStorage> stg;
    EXPECT_EQ(Open(c.path, kRWX, stg.put()), c.expect) << c.path;
    EXPECT_EQ(stg, nullptr);
  }
  // S_FALSE is a success code, so a caller testing with SUCCEEDED would take the text file for a
  // storage.
  EXPECT_EQ(StgIsStorageFile(W(dir.path("text.txt")).c_str()), S_FALSE);
  EXPECT_EQ(StgIsStorageFile(W(dir.path("missing.msg")).c_str()), STG_E_FILENOTFOUND);
  EXPECT_EQ(StgIsStorageFile(W(MakeFile(dir)).c_str()), S_OK);
  tv::ComPtr<IStorage> stg;
  EXPECT_EQ(StgOpenStorage(nullptr, nullptr, kRWX, nullptr, 0, stg.put()), STG_E_INVALIDNAME);
  // The missing out pointer is what gets reported, not anything about the file "x".
  EXPECT_EQ(StgOpenStorage(u"x", nullptr, kRWX, nullptr, 0, nullptr), STG_E_INVALIDPOINTER);
}

TEST(StorageOpen, ModesOutsideDirectExclusiveWritingAreRefused) {
  TempDir dir;
  std::string f = MakeFile(dir);
  // Reading may be combined with several share modes, but writing only with exclusive.
  // STGM_READWRITE | STGM_WRITE is 2 | 1 = 3, which is no access mode, and STGM_CREATE belongs to
  // creating a file, not to opening one.
  struct Case {
    DWORD mode;
    HRESULT expect;
  } cases[] = {
      {STGM_READWRITE | STGM_SHARE_EXCLUSIVE, S_OK},
      {STGM_READ | STGM_SHARE_EXCLUSIVE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_WRITE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_NONE, S_OK},
      {STGM_WRITE | STGM_SHARE_EXCLUSIVE, S_OK},
      {STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},  // direct writing must be exclusive
      {STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_INVALIDFLAG},
      {STGM_READWRITE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
      {STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, STG_E_INVALIDFLAG},
      {STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, STG_E_INVALIDFLAG},
      {STGM_READ | 0x50, STG_E_INVALIDFLAG},
      {0x80000000u | kRWX, STG_E_INVALIDFLAG},
  };
  for (const auto& c : cases) {
    tv::ComPtr<IStorage> stg;
    EXPECT_EQ(Open(f, c.mode, stg.put()), c.expect) << std::hex << c.mode;
    // An exclusive open left over from one case would turn the next case's result into a sharing
    // violation.
    stg.reset();
  }
}

TEST(StorageShare, ASecondOpenInThisProcessIsASharingViolationUntilEverythingIsReleased) {
  TempDir dir;
  std::string f = MakeFile(dir);
  tv::ComPtr<IStorage> first;
  ASSERT_EQ(Open(f, kRWX, first.put()), S_OK);
  tv::ComPtr<IStorage> second;
  EXPECT_EQ(Open(f, kRWX, second.put()), STG_E_SHAREVIOLATION);
  // Asking only to read and denying nothing does not help, because the first open shares with
  // nobody.
  EXPECT_EQ(Open(f, STGM_READ | STGM_SHARE_DENY_NONE, second.put()), STG_E_SHAREVIOLATION);
  // A stream outlives its storage and keeps the file open with its lock.
  tv::ComPtr<IStream> s;
  ASSERT_EQ(first->OpenStream(u"s", nullptr, kRWX, 0, s.put()), S_OK);
  first.reset();
  EXPECT_EQ(Open(f, kRWX, second.put()), STG_E_SHAREVIOLATION);
  char buf[8] = {};
  ULONG got = 0;
  // The buffer has room for 8 bytes and the stream holds 5. The short read is still S_OK, so the
  // count must be used to find the end of the data.
  EXPECT_EQ(s->Read(buf, sizeof buf, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "hello");
  // This is the last reference to anything from the first open, so the lock goes with it and the
  // next open succeeds.
  s.reset();
  ASSERT_EQ(Open(f, kRWX, second.put()), S_OK);
  second.reset();
}

TEST(StorageShare, ReadersShareWhatTheyAllowAndWritersWait) {
  TempDir dir;
  std::string f = MakeFile(dir);
  tv::ComPtr<IStorage> r1;
  tv::ComPtr<IStorage> r2;
  tv::ComPtr<IStorage> w;
  ASSERT_EQ(Open(f, STGM_READ | STGM_SHARE_DENY_WRITE, r1.put()), S_OK);
  EXPECT_EQ(Open(f, STGM_READ | STGM_SHARE_DENY_WRITE, r2.put()), S_OK);
  // Refused on both counts: the readers deny writing, and the writer itself demands exclusive
  // access.
  EXPECT_EQ(Open(f, kRWX, w.put()), STG_E_SHAREVIOLATION);
  r2.reset();
  r1.reset();
  EXPECT_EQ(Open(f, kRWX, w.put()), S_OK);
  w.reset();
}

TEST(StorageShare, AnOpenInAnotherProcessIsASharingViolation) {
  TempDir dir;
  std::string f = MakeFile(dir);
  tv::ComPtr<IStorage> mine;
  ASSERT_EQ(Open(f, kRWX, mine.put()), S_OK);
  auto childResult = [&](DWORD mode) {
    return tv::test::ForkedChild([&] {
             tv::ComPtr<IStorage> theirs;
             HRESULT hr = Open(f, mode, theirs.put());
             return hr == STG_E_SHAREVIOLATION ? 0 : hr == S_OK ? 1 : 2;
           }).Wait();
  };
  EXPECT_EQ(childResult(kRWX), 0);
  EXPECT_EQ(childResult(STGM_READ | STGM_SHARE_DENY_NONE), 0);
  mine.reset();
  EXPECT_EQ(childResult(kRWX), 1);
}

TEST(StorageShare, AFileWithoutWritePermissionIsReadOnlyEvenForRoot) {
  TempDir dir;
  std::string f = MakeFile(dir);
  // Root may open a file for writing whatever its permission bits say, so the refusals below
  // require the bits themselves to be checked.
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  tv::ComPtr<IStorage> stg;
  EXPECT_EQ(Open(f, kRWX, stg.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(Open(f, STGM_WRITE | STGM_SHARE_EXCLUSIVE, stg.put()), STG_E_ACCESSDENIED);
  ASSERT_EQ(Open(f, STGM_READ | STGM_SHARE_EXCLUSIVE, stg.put()), S_OK);
  tv::ComPtr<IStream> s;
  // A storage opened for reading refuses creating, destroying and opening for write alike, and a
  // stream opened from it for reading refuses Write.
  EXPECT_EQ(stg->CreateStream(u"new", kRWX, 0, 0, s.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(stg->OpenStream(u"s", nullptr, kRWX, 0, s.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(stg->DestroyElement(u"s"), STG_E_ACCESSDENIED);
  ASSERT_EQ(stg->OpenStream(u"s", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
  EXPECT_EQ(s->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  s.reset();
  stg.reset();
  ::chmod(f.c_str(), 0644);
}

TEST(ShareModes, WindowsCompatibilityRules) {
  TempDir dir;
  std::string f = dir.path("plain");
  WriteFileBytes(f, "data");
  using tv::ShareDisposition;
  // Access is what an open wants to do, share is what it lets others do. The second open succeeds
  // only if each side's access is allowed by the other's share. In the last two rows a writer that
  // shares reading meets a reader: the reader is refused when it shares only reading, and admitted
  // when it shares everything.
  struct Case {
    unsigned access1, share1, access2, share2;
    bool secondOpens;
  } cases[] = {
      {tv::kShareAccessRead, tv::kShareAll, tv::kShareAccessRead | tv::kShareAccessWrite, tv::kShareAll, true},
      {tv::kShareAccessRead, tv::kShareRead, tv::kShareAccessWrite, tv::kShareAll, false},  // deny write
      {tv::kShareAccessRead, tv::kShareRead, tv::kShareAccessRead, tv::kShareRead, true},
      {tv::kShareAccessWrite, tv::kShareAll, tv::kShareAccessRead, tv::kShareRead, false},  // writer exists
      {tv::kShareAccessRead, 0, tv::kShareAccessRead, tv::kShareAll, false},                // exclusive
      {tv::kShareAccessWrite, tv::kShareRead, tv::kShareAccessRead, tv::kShareRead, false},  // 2nd denies a writer
      {tv::kShareAccessWrite, tv::kShareRead, tv::kShareAccessRead, tv::kShareAll, true},
  };
  for (const auto& c : cases) {
    auto a = tv::ShareOpen(f, c.access1, c.share1, ShareDisposition::kOpenExisting);
    // The first open must succeed in each case, which holds because both descriptors of the
    // previous case have been closed.
    ASSERT_GE(a.fd, 0);
    auto b = tv::ShareOpen(f, c.access2, c.share2, ShareDisposition::kOpenExisting);
    EXPECT_EQ(b.fd >= 0, c.secondOpens) << c.access1 << " " << c.share1 << " / " << c.access2 << " " << c.share2;
    if (!c.secondOpens) {
      EXPECT_EQ(b.error, (DWORD)ERROR_SHARING_VIOLATION);
    }
    if (b.fd >= 0) ::close(b.fd);
    ::close(a.fd);
  }
  // A refused truncating open leaves the holder's file alone.
  auto holder = tv::ShareOpen(f, tv::kShareAccessRead, tv::kShareRead, ShareDisposition::kOpenExisting);
  // kCreateAlways empties an existing file, so the sharing check has to come before the
  // truncation. Otherwise a refused open would already have destroyed "data".
  auto trunc = tv::ShareOpen(f, tv::kShareAccessWrite, tv::kShareAll, ShareDisposition::kCreateAlways);
  EXPECT_EQ(trunc.error, (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadFileBytes(f), "data");
  ::close(holder.fd);
}

TEST(StorageElements, NamesFlagsAndDoubleOpens) {
  TempDir dir;
  std::string f = MakeFile(dir);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
  tv::ComPtr<IStream> s;
  tv::ComPtr<IStorage> sub;
  EXPECT_EQ(root->CreateStream(u"a/b", kRWX, 0, 0, s.put()), STG_E_INVALIDNAME);
  EXPECT_EQ(root->CreateStream(u"", kRWX, 0, 0, s.put()), STG_E_INVALIDNAME);
  // This name has 34 characters. A directory entry has room for 32 UTF-16 units including the
  // terminator, so 31 is the longest name.
  EXPECT_EQ(root->CreateStream(u"0123456789012345678901234567890123", kRWX, 0, 0, s.put()), STG_E_INVALIDNAME);
  EXPECT_EQ(root->CreateStream(u"s", kRWX, 0, 0, s.put()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_DENY_NONE, 0, 0, s.put()), STG_E_INVALIDFLAG);
  EXPECT_EQ(root->OpenStream(u"nope", nullptr, kRWX, 0, s.put()), STG_E_FILENOTFOUND);
  // The name exists but is a storage. Asking for the wrong kind of element counts as not found, as
  // it does the other way round on the next line.
  EXPECT_EQ(root->OpenStream(u"sub", nullptr, kRWX, 0, s.put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStorage(u"s", nullptr, kRWX, nullptr, 0, sub.put()), STG_E_FILENOTFOUND);
  // Names compare without regard to case.
  ASSERT_EQ(root->OpenStream(u"S", nullptr, kRWX, 0, s.put()), S_OK);
  tv::ComPtr<IStream> again;
  // The stream is already open as "S", and an element can be opened only once at a time. Renaming
  // an open element is refused for the same reason.
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kRWX, 0, again.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"s", u"t"), STG_E_ACCESSDENIED);
  // Destroying an open element reverts the objects on it.
  EXPECT_EQ(root->DestroyElement(u"s"), S_OK);
  char c;
  // The stream object outlives its element and must still be released. Until then its calls answer
  // with an error.
  EXPECT_EQ(s->Read(&c, 1, nullptr), STG_E_REVERTED);
  s.reset();
  EXPECT_EQ(root->DestroyElement(u"s"), STG_E_FILENOTFOUND);
  // The new name keeps its case: the lookup by "sub2" finds it, while Stat reports "SUB2" as
  // stored.
  EXPECT_EQ(root->RenameElement(u"sub", u"SUB2"), S_OK);
  ASSERT_EQ(root->OpenStorage(u"sub2", nullptr, kRWX, nullptr, 0, sub.put()), S_OK);
  STATSTG st;
  ASSERT_EQ(sub->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(std::u16string(st.pwcsName), u"SUB2");
  EXPECT_EQ(st.type, (DWORD)STGTY_STORAGE);
  // Stat allocates the name unless STATFLAG_NONAME is given, and the caller has to free it.
  CoTaskMemFree(st.pwcsName);
  sub.reset();
  root.reset();
}

TEST(StorageStreams, SeekReadWriteSetSizeCloneAndCopy) {
  TempDir dir;
  std::string f = MakeFile(dir);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
  tv::ComPtr<IStream> s;
  ASSERT_EQ(root->CreateStream(u"data", kRWX, 0, 0, s.put()), S_OK);
  LARGE_INTEGER li;
  ULARGE_INTEGER pos;
  // Seeking past the end of the empty stream is allowed. Writing 3 bytes at 10 makes the size 13,
  // and the gap of 10 bytes reads as zeros.
  li.QuadPart = 10;
  ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, &pos), S_OK);
  ULONG n = 0;
  ASSERT_EQ(s->Write("xyz", 3, &n), S_OK);
  EXPECT_EQ(n, 3u);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 13u);
  EXPECT_EQ(st.pwcsName, nullptr);
  li.QuadPart = -1;
  // A position before the start is refused, and so is an origin that is none of set, current or
  // end.
  EXPECT_EQ(s->Seek(li, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(li, 7, &pos), STG_E_INVALIDFUNCTION);
  li.QuadPart = 0;
  ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
  char buf[32];
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), std::string(10, '\0') + "xyz");
  // Shrink, then grow: the bytes past the old end read as zeros.
  ULARGE_INTEGER size;
  // Cutting to 11 bytes keeps the "x" at offset 10 and drops "yz", which must not come back after
  // growing. Growing to 20000 also crosses the format's 4096-byte limit, below which streams are
  // kept in the mini stream, so the data has to move to regular sectors.
  size.QuadPart = 11;
  ASSERT_EQ(s->SetSize(size), S_OK);
  size.QuadPart = 20000;
  ASSERT_EQ(s->SetSize(size), S_OK);
  li.QuadPart = 10;
  ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Read(buf, 3, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), std::string("x\0\0", 3));
  // A clone has its own position on the same data.
  tv::ComPtr<IStream> c;
  ASSERT_EQ(s->Clone(c.put()), S_OK);
  // Two before the end of 20000 is 19998. The clone writes the last two bytes there and the
  // original then reads them, although it moved separately.
  li.QuadPart = -2;
  ASSERT_EQ(c->Seek(li, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 19998u);
  ASSERT_EQ(c->Write("ab", 2, nullptr), S_OK);
  li.QuadPart = 19998;
  ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
  // Four bytes are asked for but two are left, so the read succeeds with a count of 2.
  ASSERT_EQ(s->Read(buf, 4, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "ab");
  // CopyTo into another stream.
  tv::ComPtr<IStream> d;
  ASSERT_EQ(root->CreateStream(u"copy", kRWX, 0, 0, d.put()), S_OK);
  li.QuadPart = 0;
  // CopyTo starts at the current position, which is the end after the last read. Without this
  // rewind nothing would be copied.
  s->Seek(li, STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER all, rd, wr;
  // The largest possible count means "up to the end", and the real number comes back in rd and wr.
  all.QuadPart = ~0ULL;
  ASSERT_EQ(s->CopyTo(d.get(), all, &rd, &wr), S_OK);
  EXPECT_EQ(rd.QuadPart, 20000u);
  EXPECT_EQ(wr.QuadPart, 20000u);
  // Everything must be released before DumpFile, which opens the same file again.
  d.reset();
  c.reset();
  s.reset();
  root.reset();
  std::map<std::string, std::string> m;
  ASSERT_EQ(DumpFile(f, &m), S_OK);
  EXPECT_EQ(m["copy"], m["data"]);
  EXPECT_EQ(m["data"].size(), 20000u);
}

TEST(StorageCost, OpeningAndReadingWriteNothingAndFreedSectorsAreReused) {
  TempDir dir;
  std::string f = MakeFile(dir);
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "big", std::string(100000, 'b')), S_OK);
    root.reset();
  }
  // Clears the write count left by the setup, so that only the session below is measured. That
  // session opens for writing, so even closing a writable storage must write nothing when nothing
  // was changed.
  tv::seams::ResetStorage();
  std::map<std::string, std::string> m;
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
    ASSERT_EQ(DumpStorage(root.get(), &m), S_OK);
    root.reset();
  }
  EXPECT_EQ(tv::seams::storage().writes, 0);
  // Replacing the same content again and again does not make the file grow.
  std::uint64_t sizes[6];
  // Each round opens, replaces both streams with others of the same size and closes. The
  // 100000-byte stream lies in regular sectors and the 300-byte one in the mini stream, so reuse
  // is tested for both.
  for (int round = 0; round < 6; ++round) {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "big", std::string(100000, (char)('c' + round))), S_OK);
    ASSERT_EQ(PutStream(root.get(), "s", std::string(300, (char)('c' + round))), S_OK);
    root.reset();
    struct stat sb;
    ::stat(f.c_str(), &sb);
    sizes[round] = (std::uint64_t)sb.st_size;
  }
  // Compared with the second round and not the first, so the first replacement may still enlarge
  // the file. After that the size must have settled.
  EXPECT_LE(sizes[5], sizes[1]);
  // The limit of 220000 bytes leaves room for an old and a new copy plus bookkeeping. Six rounds
  // without reuse would add about 600000.
  EXPECT_LT(sizes[5], 2 * 100000u + 20000u);
}

TEST(StorageTrees, RebuiltTreesAreValidRedBlackTrees) {
  TempDir dir;
  std::string f = dir.path("t.cfb");
  std::u16string w = W(f);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, root.put()), S_OK);
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 1000, so the 300 numbers are all different while their order is
    // scrambled: n0, n919, n838 and so on. A repeated name would make CreateStream fail.
    std::u16string name = W("n" + std::to_string(i * 7919 % 1000));
    tv::ComPtr<IStream> s;
    ASSERT_EQ(root->CreateStream(name.c_str(), kRWX, 0, 0, s.put()), S_OK);
    s.reset();
  }
  root.reset();
  // Check the tree in the file: order by length then upper-case, equal black height, no red-red.
  std::string bytes = ReadFileBytes(f);
  auto u32 = [&](std::size_t at) { return tv::bytes::Load32(bytes.data() + at); };
  std::vector<std::uint32_t> fat;
  // Collects the sector allocation table. The header holds the number of its sectors at offset 44
  // and the list of them from 76, with up to 109 entries. The header fills the first 512 bytes, so
  // sector n starts at (n + 1) * 512, and each table sector holds 128 links of 4 bytes.
  for (int i = 0; i < 109 && i < (int)u32(44); ++i) {
    std::size_t at = ((std::size_t)u32(76 + 4 * i) + 1) * 512;
    for (int k = 0; k < 128; ++k) fat.push_back(u32(at + 4 * k));
  }
  std::string dirBytes;
  // Follows the directory's chain from its first sector, given at offset 48. Each table slot names
  // the next sector, and the reserved values at the top of the range end the chain.
  for (std::uint32_t s = u32(48); s < 0xFFFFFFFA; s = fat[s]) dirBytes += bytes.substr(((std::size_t)s + 1) * 512, 512);
  // Directory entries are 128 bytes each. The pointers stay valid because dirBytes is complete by
  // now.
  auto entry = [&](std::uint32_t i) { return dirBytes.data() + i * 128; };
  auto d32 = [&](std::uint32_t i, int off) { return tv::bytes::Load32(entry(i) + off); };
  auto name = [&](std::uint32_t i) {
    // The stored length is in bytes and includes the terminator: "n919" is stored as 10, and 10 /
    // 2 - 1 = 4. One byte is enough to read it, as a full name field is 64 bytes.
    unsigned len = (unsigned char)entry(i)[64] / 2 - 1;
    std::string n;
    for (unsigned k = 0; k < len; ++k) n += (char)std::toupper((unsigned char)entry(i)[2 * k]);
    return n;
  };
  // Length comes first, so "N9" sorts before "N10", which plain text order would reverse.
  auto less = [&](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; };
  int count = 0;
  // Returns the number of black nodes on a path from this node down to an empty link, counting the
  // empty link as 1. Both sides must agree at every node, and a red node adds nothing to the
  // height.
  std::function<int(std::uint32_t, bool)> check = [&](std::uint32_t id, bool parentRed) -> int {
    if (id == 0xFFFFFFFF) return 1;
    ++count;
    // The colour byte at offset 67 is 0 for red and 1 for black. The left and right links follow
    // at 68 and 72.
    bool red = entry(id)[67] == 0;
    EXPECT_FALSE(red && parentRed) << "red node under red node";
    std::uint32_t l = d32(id, 68), r = d32(id, 72);
    EXPECT_TRUE(l == 0xFFFFFFFF || less(name(l), name(id)));
    EXPECT_TRUE(r == 0xFFFFFFFF || less(name(id), name(r)));
    int bl = check(l, red), br = check(r, red);
    EXPECT_EQ(bl, br) << "black heights differ";
    return bl + (red ? 0 : 1);
  };
  // Entry 0 is the root storage itself. Its child link at offset 76 leads to the top of the tree
  // of its elements.
  std::uint32_t top = d32(0, 76);
  EXPECT_EQ(entry(top)[67], 1) << "the root node is black";
  check(top, false);
  // All the created streams must be reachable, since a tree that lost some could still pass the
  // checks on order and colour.
  EXPECT_EQ(count, 300);
}

TEST(StorageElements, ClassStateBitsEnumeratorsAndCopies) {
  TempDir dir;
  std::string f = MakeFile(dir);
  const CLSID cls = {0x00020D0B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
    ASSERT_EQ(WriteClassStg(root.get(), cls), S_OK);
    // The second argument is the mask of bits to change: the low four become 0101 and the rest
    // stay as they were.
    ASSERT_EQ(root->SetStateBits(0x5, 0xF), S_OK);
    tv::ComPtr<IStorage> copy;
    ASSERT_EQ(root->CreateStorage(u"copy", kRWX, 0, 0, copy.put()), S_OK);
    tv::ComPtr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kRWX, nullptr, 0, sub.put()), S_OK);
    // Copies the contents of "sub" into "copy", giving "copy/t", and leaves "sub" as it was. The
    // move below takes "s" away from the root.
    ASSERT_EQ(sub->CopyTo(0, nullptr, nullptr, copy.get()), S_OK);
    sub.reset();
    ASSERT_EQ(root->MoveElementTo(u"s", copy.get(), u"moved", STGMOVE_MOVE), S_OK);
    copy.reset();
    root.reset();
  }
  tv::ComPtr<IStorage> root;
  // Reopening shows that the class, the state bits and the moved elements were stored in the file
  // and not just held in memory.
  ASSERT_EQ(Open(f, STGM_READ | STGM_SHARE_EXCLUSIVE, root.put()), S_OK);
  CLSID got;
  ASSERT_EQ(ReadClassStg(root.get(), &got), S_OK);
  EXPECT_TRUE(IsEqualCLSID(got, cls));
  STATSTG st;
  ASSERT_EQ(root->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.grfStateBits, 0x5u);
  // For the root, Stat gives the path the file was opened by.
  EXPECT_EQ(std::u16string(st.pwcsName), W(f));
  CoTaskMemFree(st.pwcsName);
  // Enumerators: Next in batches, Skip, Reset, Clone keep their own positions.
  tv::ComPtr<IEnumSTATSTG> en;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, en.put()), S_OK);
  STATSTG items[4];
  ULONG n = 0;
  // Four were asked for and two exist, so the call answers S_FALSE but still fills in two items,
  // whose names have to be freed.
  ASSERT_EQ(en->Next(4, items, &n), S_FALSE);
  ASSERT_EQ(n, 2u);  // "copy" and "sub", shortest name first
  EXPECT_EQ(std::u16string(items[0].pwcsName), u"sub");
  EXPECT_EQ(std::u16string(items[1].pwcsName), u"copy");
  for (ULONG i = 0; i < n; ++i) CoTaskMemFree(items[i].pwcsName);
  ASSERT_EQ(en->Reset(), S_OK);
  ASSERT_EQ(en->Skip(1), S_OK);
  tv::ComPtr<IEnumSTATSTG> clone;
  // The clone starts where the original stands, after "sub", so its first item is "copy".
  ASSERT_EQ(en->Clone(clone.put()), S_OK);
  ASSERT_EQ(clone->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(std::u16string(items[0].pwcsName), u"copy");
  CoTaskMemFree(items[0].pwcsName);
  // One element is left, fewer than the five to be skipped.
  EXPECT_EQ(en->Skip(5), S_FALSE);
  clone.reset();
  en.reset();
  root.reset();
  std::map<std::string, std::string> m;
  ASSERT_EQ(DumpFile(f, &m), S_OK);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"copy/moved", "hello"}, {"copy/t", "inner"}, {"sub/t", "inner"}}));
}

// Storages nested far deeper than a call stack holds frames for (an embedded message ten
// thousand levels deep nests twenty thousand storages): CopyTo and MoveElementTo copy every level,
// with the stream at each thousandth level and at the bottom.
TEST(StorageElements, CopiesOfStoragesNestedTwentyThousandDeepKeepEveryLevel) {
  constexpr int kDepth = 20000;
  auto levelName = [](int i) { return std::string(1, (char)('a' + i % 26)); };
  tv::ComPtr<tv::test::MemLockBytes> made = tv::Adopt(new tv::test::MemLockBytes);
  {
    tv::ComPtr<IStorage> root, top;
    ASSERT_EQ(StgCreateDocfileOnILockBytes(made.get(), kRWX, 0, root.put()), S_OK);
    ASSERT_EQ(root->CreateStorage(u"top", kRWX, 0, 0, top.put()), S_OK);
    tv::ComPtr<IStorage> cur = top;
    for (int i = 0; i < kDepth; ++i) {
      if (i % 1000 == 0 || i == kDepth - 1) {
        ASSERT_EQ(PutStream(cur.get(), "level", std::to_string(i)), S_OK);
      }
      tv::ComPtr<IStorage> next;
      ASSERT_EQ(cur->CreateStorage(W(levelName(i)).c_str(), kRWX, 0, 0, next.put()), S_OK) << i;
      cur = next;
    }
    cur.reset();
    top.reset();
    // MoveElementTo copies the whole depth too, within the same file.
    ASSERT_EQ(root->MoveElementTo(u"top", root.get(), u"moved copy", STGMOVE_COPY), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  // The walk down each copy (a loop, not a recursion): every level there, each stream as written.
  auto walk = [&](IStorage* start, const std::string& what) {
    SCOPED_TRACE(what);
    tv::ComPtr<IStorage> cur(start);
    for (int i = 0; i < kDepth; ++i) {
      if (i % 1000 == 0 || i == kDepth - 1) {
        tv::ComPtr<IStream> s;
        ASSERT_EQ(cur->OpenStream(u"level", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK) << i;
        char buf[16] = {};
        ULONG got = 0;
        ASSERT_EQ(s->Read(buf, sizeof buf, &got), S_OK);
        EXPECT_EQ(std::string(buf, got), std::to_string(i));
      }
      tv::ComPtr<IStorage> next;
      ASSERT_EQ(cur->OpenStorage(W(levelName(i)).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, next.put()), S_OK) << i;
      cur = next;
    }
  };
  tv::ComPtr<tv::test::MemLockBytes> copied = tv::Adopt(new tv::test::MemLockBytes);
  {
    tv::ComPtr<IStorage> src, top, dst;
    ASSERT_EQ(StgOpenStorageOnILockBytes(made.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, src.put()), S_OK);
    ASSERT_EQ(src->OpenStorage(u"top", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, top.put()), S_OK);
    ASSERT_EQ(StgCreateDocfileOnILockBytes(copied.get(), kRWX, 0, dst.put()), S_OK);
    ASSERT_EQ(top->CopyTo(0, nullptr, nullptr, dst.get()), S_OK);
    ASSERT_EQ(dst->Commit(STGC_DEFAULT), S_OK);
    walk(dst.get(), "CopyTo into another file");
    tv::ComPtr<IStorage> moved;
    ASSERT_EQ(src->OpenStorage(u"moved copy", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, moved.put()), S_OK);
    walk(moved.get(), "MoveElementTo within the file");
  }
}

TEST(StorageLockBytes, CompoundFilesOverCallerBytes) {
  // Adopt takes over the reference that new created, so the count is 1 while no storage holds the
  // object.
  tv::ComPtr<tv::test::MemLockBytes> mem = tv::Adopt(new tv::test::MemLockBytes);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfileOnILockBytes(mem.get(), kRWX, 0, root.put()), S_OK);
  ASSERT_EQ(PutStream(root.get(), "a/b", std::string(5000, 'x')), S_OK);
  root.reset();
  EXPECT_EQ(mem->RefCount(), 1u) << "the storage let go of the bytes";
  // Opens a second storage on the same object, so the content must have been written into it by
  // the time the first one was released.
  ASSERT_EQ(StgOpenStorageOnILockBytes(mem.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()), S_OK);
  std::map<std::string, std::string> m;
  EXPECT_EQ(DumpStorage(root.get(), &m), S_OK);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a/b", std::string(5000, 'x')}}));
  root.reset();
  const std::string notCfb = "not a compound file";
  // Foreign bytes give the same code here as a foreign file does when opened by path.
  tv::ComPtr<tv::test::MemLockBytes> junk = tv::Adopt(new tv::test::MemLockBytes(notCfb.data(), notCfb.size()));
  EXPECT_EQ(StgOpenStorageOnILockBytes(junk.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put()),
            STG_E_FILEALREADYEXISTS);
}
