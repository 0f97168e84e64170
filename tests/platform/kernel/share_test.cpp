// Share modes of tv::ShareOpen: every pair of access and share masks against the rule Windows
// applies, the records a refused or closed open leaves behind, and opens that race each other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "holding_child.h"
#include "temp_dir.h"
#include "tv/share.h"

namespace {

using tv::ShareDisposition;

// Whether an open asking `access2` and sharing `share2` must be refused while an open asking
// `access1` and sharing `share1` is live (the rule of CreateFileW, symmetric in the two).
bool Conflicts(unsigned access1, unsigned share1, unsigned access2, unsigned share2) {
  auto oneWay = [](unsigned access, unsigned share) {
    return ((access & tv::kShareAccessRead) && !(share & tv::kShareRead)) ||
           ((access & tv::kShareAccessWrite) && !(share & tv::kShareWrite));
  };
  return oneWay(access2, share1) || oneWay(access1, share2);
}

std::string MakeFile(const tv::test::TempDir& dir) {
  std::string f = dir.path("shared");
  std::ofstream(f) << "data";
  return f;
}

struct Mode {
  unsigned access, share;
};

std::vector<Mode> AllModes() {
  std::vector<Mode> modes;
  for (unsigned access = 0; access < 4; ++access)
    for (unsigned share = 0; share < 4; ++share) modes.push_back({access, share});
  return modes;
}

std::string Describe(const Mode& a, const Mode& b) {
  return "first access " + std::to_string(a.access) + " share " + std::to_string(a.share) + ", second access " +
         std::to_string(b.access) + " share " + std::to_string(b.share);
}

TEST(ShareModes, EveryPairOfOpensFollowsTheWindowsRuleAndARefusalLeavesNothingBehind) {
  tv::test::TempDir dir;
  const std::string f = MakeFile(dir);
  for (const Mode& a : AllModes())
    for (const Mode& b : AllModes()) {
      auto first = tv::ShareOpen(f, a.access, a.share, ShareDisposition::kOpenExisting);
      ASSERT_GE(first.fd, 0) << Describe(a, b);
      auto second = tv::ShareOpen(f, b.access, b.share, ShareDisposition::kOpenExisting);
      const bool refused = Conflicts(a.access, a.share, b.access, b.share);
      EXPECT_EQ(second.fd < 0, refused) << Describe(a, b);
      EXPECT_EQ(second.error, refused ? DWORD(ERROR_SHARING_VIOLATION) : DWORD(ERROR_SUCCESS)) << Describe(a, b);
      if (second.fd >= 0) ::close(second.fd);
      // With the second one gone, the first one's records alone decide: the second mode opens
      // again exactly when it does not conflict with the first.
      auto again = tv::ShareOpen(f, b.access, b.share, ShareDisposition::kOpenExisting);
      EXPECT_EQ(again.fd < 0, refused) << Describe(a, b);
      if (again.fd >= 0) ::close(again.fd);
      ::close(first.fd);
      // Nothing of either is left: an exclusive open for reading and writing succeeds.
      auto exclusive = tv::ShareOpen(f, tv::kShareAccessRead | tv::kShareAccessWrite, 0,
                                     ShareDisposition::kOpenExisting);
      EXPECT_GE(exclusive.fd, 0) << Describe(a, b);
      if (exclusive.fd >= 0) ::close(exclusive.fd);
    }
}

TEST(ShareModes, AnExclusiveOpenInAnotherProcessRefusesEveryOpenThatAsksForAccess) {
  tv::test::TempDir dir;
  const std::string f = MakeFile(dir);
  {
    tv::test::HoldingChild holder([&] {
      static auto mine = tv::ShareOpen(f, tv::kShareAccessRead | tv::kShareAccessWrite, 0, ShareDisposition::kOpenExisting);
      return mine.fd >= 0 ? 'y' : 'n';
    });
    ASSERT_EQ('y', holder.Report());
    for (const Mode& m : AllModes()) {
      auto r = tv::ShareOpen(f, m.access, m.share, ShareDisposition::kOpenExisting);
      // An open that asks for no access at all and shares everything does not take part.
      const bool refused = m.access != 0 || m.share != tv::kShareAll;
      EXPECT_EQ(r.fd < 0, refused) << "access " << m.access << " share " << m.share;
      if (refused) {
        EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), r.error);
      }
      if (r.fd >= 0) ::close(r.fd);
    }
    EXPECT_EQ(0, holder.Release());
  }
  // The child's death released its records.
  auto after = tv::ShareOpen(f, tv::kShareAccessRead | tv::kShareAccessWrite, 0, ShareDisposition::kOpenExisting);
  EXPECT_GE(after.fd, 0);
  if (after.fd >= 0) ::close(after.fd);
}

// An open that accepts regular files only closes anything else again at once and says what the
// path names; the kind is told before permissions (a read-only FIFO asked for writing is still a
// FIFO), and nothing waits for a FIFO's writer.
TEST(ShareModes, ARegularOnlyOpenRefusesEverythingElseAndSaysWhatItIs) {
  tv::test::TempDir dir;
  const std::string file = MakeFile(dir), fifo = dir.path("fifo"), folder = dir.path("folder"),
                    lockedFifo = dir.path("locked-fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  ASSERT_EQ(0, ::mkfifo(lockedFifo.c_str(), 0444));
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0777));
  const unsigned rw = tv::kShareAccessRead | tv::kShareAccessWrite;
  struct Case {
    std::string path;
    unsigned access;
    mode_t type;
  };
  std::vector<Case> cases = {
      {fifo, tv::kShareAccessRead, S_IFIFO},
      {fifo, rw, S_IFIFO},
      {folder, tv::kShareAccessRead, S_IFDIR},
      {"/dev/null", rw, S_IFCHR},
  };
  // Only the superuser gets past open(2) for writing to a FIFO without write permission; anyone
  // else is refused by the open itself, before the kind can be told from the descriptor.
  if (::geteuid() == 0) cases.push_back({lockedFifo, rw, S_IFIFO});
  for (const Case& c : cases) {
    auto r = tv::ShareOpen(c.path, c.access, 0, ShareDisposition::kOpenExisting, O_NONBLOCK,
                           tv::ShareKind::kRegularOnly);
    EXPECT_LT(r.fd, 0) << c.path;
    EXPECT_TRUE(r.notRegular) << c.path;
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), r.error) << c.path;
    EXPECT_EQ(c.type, r.st.st_mode & S_IFMT) << c.path;
    if (r.fd >= 0) ::close(r.fd);
  }
  // Without the restriction a FIFO opens (without waiting, given O_NONBLOCK); a folder never does.
  auto any = tv::ShareOpen(fifo, tv::kShareAccessRead, 0, ShareDisposition::kOpenExisting, O_NONBLOCK);
  EXPECT_GE(any.fd, 0);
  EXPECT_FALSE(any.notRegular);
  if (any.fd >= 0) ::close(any.fd);
  auto folderAny = tv::ShareOpen(folder, tv::kShareAccessRead, 0, ShareDisposition::kOpenExisting);
  EXPECT_LT(folderAny.fd, 0);
  EXPECT_FALSE(folderAny.notRegular);
  EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), folderAny.error);
  // A regular file opens, exclusively, and a missing one is no kind at all.
  auto regular = tv::ShareOpen(file, rw, 0, ShareDisposition::kOpenExisting, O_NONBLOCK, tv::ShareKind::kRegularOnly);
  ASSERT_GE(regular.fd, 0);
  EXPECT_TRUE(S_ISREG(regular.st.st_mode));
  auto second = tv::ShareOpen(file, tv::kShareAccessRead, tv::kShareAll, ShareDisposition::kOpenExisting);
  EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), second.error);
  ::close(regular.fd);
  auto missing = tv::ShareOpen(dir.path("missing"), tv::kShareAccessRead, 0, ShareDisposition::kOpenExisting,
                               O_NONBLOCK, tv::ShareKind::kRegularOnly);
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), missing.error);
  EXPECT_FALSE(missing.notRegular);
}

// Two threads open the file at the same moment, round after round, for every pair of modes:
// the outcome must be one that the two opens made one after the other could give. Two modes
// that conflict: exactly one open wins and the other gets ERROR_SHARING_VIOLATION (never both
// refused, never both admitted); two modes that do not: both open.
TEST(ShareRace, TwoOpensAtTheSameMomentEndAsTheyWouldOneAfterTheOther) {
  tv::test::TempDir dir;
  const std::string f = MakeFile(dir);
  const std::vector<Mode> modes = AllModes();
  constexpr int kRounds = 12;
  std::atomic<int> arrived{0};
  std::atomic<int> generation{0};
  Mode mode[2] = {};
  tv::ShareOpenResult result[2];
  std::atomic<bool> stop{false};
  // Each worker waits for the next generation, opens with its mode, then reports arrival.
  auto worker = [&](int me) {
    int seen = 0;
    for (;;) {
      int g;
      while ((g = generation.load(std::memory_order_acquire)) == seen && !stop.load(std::memory_order_acquire)) {
      }
      if (stop.load(std::memory_order_acquire)) return;
      seen = g;
      result[me] = tv::ShareOpen(f, mode[me].access, mode[me].share, ShareDisposition::kOpenExisting);
      arrived.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  std::thread t0(worker, 0), t1(worker, 1);
  int wrong = 0;
  for (const Mode& a : modes)
    for (const Mode& b : modes)
      for (int round = 0; round < kRounds; ++round) {
        mode[0] = a;
        mode[1] = b;
        arrived.store(0, std::memory_order_release);
        generation.fetch_add(1, std::memory_order_acq_rel);
        while (arrived.load(std::memory_order_acquire) < 2) {
        }
        const bool open0 = result[0].fd >= 0, open1 = result[1].fd >= 0;
        const bool conflict = Conflicts(a.access, a.share, b.access, b.share);
        bool ok = conflict ? open0 != open1 : open0 && open1;
        for (const auto& r : result)
          if (r.fd < 0 && r.error != ERROR_SHARING_VIOLATION) ok = false;
        if (!ok && ++wrong <= 10)
          ADD_FAILURE() << Describe(a, b) << ": first " << (open0 ? "opened" : "refused") << " (" << result[0].error
                        << "), second " << (open1 ? "opened" : "refused") << " (" << result[1].error << ")";
        for (auto& r : result)
          if (r.fd >= 0) ::close(r.fd);
      }
  stop.store(true, std::memory_order_release);
  t0.join();
  t1.join();
  EXPECT_EQ(0, wrong);
}

}  // namespace

// A test that ends early (a failed assertion, a crash) without releasing its holding child must
// not leave the child waiting: the child holds the test runner's output pipe, which then never
// ends. Here a middle process makes a holding child and exits at once; the pipe both inherited
// must come to its end within seconds.
TEST(HoldingChildren, AChildWhoseParentEndsWithoutReleasingItEndsToo) {
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  std::fflush(nullptr);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(out[0]);
    auto* holder = new tv::test::HoldingChild([] { return 'y'; });  // never released: as a test that crashed
    (void)!::write(out[1], holder->Report() == 'y' ? "y" : "n", 1);
    ::_exit(0);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(middle, ::waitpid(middle, &status, 0));
  char c = 0;
  pollfd p{out[0], POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 10000));
  ASSERT_EQ(1, ::read(out[0], &c, 1));
  EXPECT_EQ('y', c);
  // The end of the pipe: every holder of its write end, the child among them, has gone.
  p = {out[0], POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 10000)) << "the holding child outlived its parent";
  EXPECT_EQ(0, ::read(out[0], &c, 1));
  ::close(out[0]);
}
