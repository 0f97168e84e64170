/*
 * Forks a child joined to the parent by two pipes, one for each direction. The constructor waits
 * until the child's byte arrives, its pipe end closes or 30 seconds pass. Release sends the go
 * byte, closes the pipe and reaps the child; the destructor calls it again, which does nothing the
 * second time.
 */
#include "holding_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tv::test {
namespace {

void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

HoldingChild::HoldingChild(const std::function<char()>& hold) {
  int toParent[2] = {-1, -1}, toChild[2] = {-1, -1};
  if (::pipe(toParent) != 0) return;
  if (::pipe(toChild) != 0) {
    CloseBoth(toParent);
    return;
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only the child's own ends stay open: a read of the parent's pipe then ends when the parent
    // writes or when its end closes (the parent released the child, or went away).
    ::close(toParent[0]);
    ::close(toChild[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent pid shows it.
    if (::getppid() != parent) ::_exit(3);
    char answer = hold();
    (void)!::write(toParent[1], &answer, 1);
    char go;
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  if (pid_ < 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    return;
  }
  toChild_ = toChild[1];
  pollfd p{toParent[0], POLLIN, 0};
  if (::poll(&p, 1, 30000) == 1) {
    char c = 0;
    // A closed pipe also makes poll return 1, but read then gives 0 and report_ stays 0.
    if (::read(toParent[0], &c, 1) == 1) report_ = c;
  }
  ::close(toParent[0]);
}

int HoldingChild::Release() {
  if (toChild_ >= 0) {
    (void)!::write(toChild_, "x", 1);
    ::close(toChild_);
    toChild_ = -1;
  }
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  // Cleared before the wait, so a second Release returns -1 and never signals a pid the system may
  // have reused.
  pid_ = -1;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return StatusOf(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  if (::waitpid(pid, &status, 0) == pid) return StatusOf(status);
  return -1;
}

HoldingChild::~HoldingChild() { Release(); }

}  // namespace tv::test
