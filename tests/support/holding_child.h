// A child process that holds something for a test (a file open with a share mode, a lock) while
// the test, in the parent, tries what another process would:
//
//   tv::test::HoldingChild holder([&] { return OpenAndKeep(path) ? 'y' : 'n'; });
//   ASSERT_EQ(holder.Report(), 'y');
//   ... the parent's checks, any of which may end the test early ...
//   EXPECT_EQ(holder.Release(), 0);
//
// The child runs `hold`, reports its answer, then keeps what it holds until it is released, or
// until the parent goes away: it keeps only its own ends of the two pipes, so the end of the
// parent (its pipe end closed) ends its wait too. The parent's object releases the child, kills
// it when it does not end within a few seconds and reaps it on every path, so a failing or
// crashing test never leaves a child behind that holds the test runner's output open.
#pragma once
#include <sys/types.h>

#include <functional>

namespace tv::test {

class HoldingChild {
 public:
  explicit HoldingChild(const std::function<char()>& hold);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // The byte the child reported; '\0' when it could not be started, ended without reporting,
  // or did not report within 30 seconds.
  char Report() const { return report_; }
  // Lets the child go and reaps it: its exit status, 128 + the signal that ended it, or -1 when
  // there was no child.
  int Release();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;  // the parent's write end: closing it releases the child
  char report_ = 0;
};

}  // namespace tv::test
