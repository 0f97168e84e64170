// The crash model of the crash tests, fed a known run through the storage switchboard: what it
// rebuilds must be exactly the files a crash could leave, no more and no fewer kinds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <set>
#include <string>

#include "storage_util.h"
#include "crash_model.h"
#include "tv/seams/storage.h"

using namespace st;
using tv::seams::FileEvent;
using tv::test::FileJournal;

namespace {

struct Feed {
  std::uint64_t device, inode;
  void Write(std::uint64_t at, const std::string& bytes) const { Send(FileEvent::kWrite, at, &bytes); }
  void SetSize(std::uint64_t size) const { Send(FileEvent::kSetSize, size, nullptr); }
  void Flush() const { Send(FileEvent::kFlush, 0, nullptr); }
  void Send(FileEvent::Kind kind, std::uint64_t at, const std::string* bytes) const {
    FileEvent e;
    e.kind = kind;
    e.device = device;
    e.inode = inode;
    e.offset = at;
    if (bytes) {
      e.data = (const std::uint8_t*)bytes->data();
      e.count = bytes->size();
    }
    tv::seams::storage().onFileEvent(e);
  }
};

Feed FeedFor(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return Feed{(std::uint64_t)st.st_dev, (std::uint64_t)st.st_ino};
}

std::string Fill(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(CrashModel, HeldWritesAreKeptDroppedOrTornPerSectorAndOneSectorWritesAreAtomic) {
  TempDir dir;
  std::string path = dir.path("f");
  WriteFileBytes(path, Fill('o', 1536));  // three old sectors
  FileJournal journal(path);
  Feed feed = FeedFor(path);
  feed.Write(1024, Fill('d', 512));  // flushed: on the disk in every image
  feed.Flush();
  feed.Write(0, Fill('h', 512));     // held, one sector: whole or absent
  feed.Write(512, Fill('n', 1536));  // held, three sectors (two past the old end)
  journal.Committed();
  feed.Write(3000, Fill('x', 10));   // held after the commit, and ignored for another file
  Feed{feed.device, feed.inode + 1}.Write(0, Fill('z', 512));

  ASSERT_EQ(journal.ops().size(), 5u);
  std::set<std::string> images;
  int afterCommit = 0;
  for (const auto& c : journal.Crashes(1, 200)) {
    SCOPED_TRACE(c.how);
    const std::string& im = c.image;
    ASSERT_GE(im.size(), 1536u);
    const std::string third = im.substr(1024, 512), head = im.substr(0, 512);
    // The flushed write is missing only in a crash before its flush, when nothing later exists.
    if (third == Fill('o', 512)) {
      EXPECT_EQ(im, Fill('o', 1536));
    } else {
      EXPECT_TRUE(third == Fill('d', 512) || third == Fill('n', 512));
    }
    EXPECT_TRUE(head == Fill('o', 512) || head == Fill('h', 512)) << "the one-sector write was torn";
    EXPECT_EQ(im.find('z'), std::string::npos);
    afterCommit += c.oldestState == 1;
    images.insert(im);
  }
  EXPECT_GT(afterCommit, 0);
  // Every combination of the two held writes of the commit shows up: the header kept or not,
  // and each of the three sectors of the second write kept or not (2 x 8), with or without the
  // last write (which only images after the commit may hold).
  std::set<std::string> heads;
  for (const auto& im : images) {
    std::string key(1, im[0]);
    for (std::size_t s = 1; s < 4; ++s) key += im.size() > s * 512 && im[s * 512] == 'n' ? 'n' : '-';
    heads.insert(key);
  }
  EXPECT_EQ(heads.size(), 16u);
}

TEST(CrashModel, FlushOrderAroundHeaderWritesIsChecked) {
  TempDir dir;
  std::string path = dir.path("f");
  WriteFileBytes(path, Fill('o', 2048));
  struct Run {
    const char* name;
    void (*run)(const Feed&, FileJournal&);
    bool sound;
  } runs[] = {
      {"data, flush, header, flush, cut", [](const Feed& f, FileJournal& j) {
         f.Write(1024, "data"); f.Flush(); f.Write(0, Fill('h', 512)); f.Flush(); j.Committed(); f.SetSize(1536);
       }, true},
      {"no flush before the header", [](const Feed& f, FileJournal& j) {
         f.Write(1024, "data"); f.Write(0, Fill('h', 512)); f.Flush(); j.Committed();
       }, false},
      {"no flush after the header", [](const Feed& f, FileJournal& j) {
         f.Write(1024, "data"); f.Flush(); f.Write(0, Fill('h', 512)); f.SetSize(1536); f.Flush(); j.Committed();
       }, false},
      {"commit answered before the header was flushed", [](const Feed& f, FileJournal& j) {
         f.Write(1024, "data"); f.Flush(); f.Write(0, Fill('h', 512)); j.Committed(); f.Flush();
       }, false},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    FileJournal journal(path);
    r.run(FeedFor(path), journal);
    EXPECT_EQ(journal.BarrierViolation().empty(), r.sound) << journal.BarrierViolation();
  }
}

TEST(CrashModel, TheSameSeedGivesTheSameImages) {
  TempDir dir;
  std::string path = dir.path("f");
  WriteFileBytes(path, Fill('o', 4096));
  FileJournal journal(path);
  Feed feed = FeedFor(path);
  for (int i = 0; i < 6; ++i) feed.Write(512u * i, Fill((char)('a' + i), 1024));
  auto how = [](const std::vector<FileJournal::Crash>& v) {
    std::string s;
    for (const auto& c : v) s += c.how + "\n";
    return s;
  };
  EXPECT_EQ(how(journal.Crashes(7, 30)), how(journal.Crashes(7, 30)));
  if (!std::getenv("TV_CRASH_SEED")) {
    EXPECT_NE(how(journal.Crashes(7, 30)), how(journal.Crashes(8, 30)));
  }
}
