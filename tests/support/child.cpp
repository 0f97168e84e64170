/*
 * Starts child processes for tests and brings back their output, end and resource use. Child's
 * constructor forks and executes the program with three pipes; Send, WaitForOutput and CloseStdin
 * then work on those pipes, and Wait drains the output and reaps the process. The output read by
 * WaitForOutput and by Wait gathers in the same result. A positive m_pid means a process not yet
 * reaped, and both destructors rely on that to kill and wait. The RunChild forms and RunShell
 * build options for a Child, while ForkedChild runs a function in a fork without executing a
 * program.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>

extern char** environ;

namespace tv::test {

// GCC tells by macros, Clang through __has_feature. That call stands in an inner #if, because a
// preprocessor without it could not parse it.
bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

int SlowdownFactor() { return SanitizedBuild() ? 8 : 1; }

namespace {

// The steady clock keeps deadlines right when the system time is changed.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int ChildResult::Status() const {
  if (!started) return -1;
  // Asked before the signal, since Wait clears the signal of a child it ended for time. The answer
  // is 128 + 9 = 137.
  if (timedOut) return 128 + SIGKILL;
  return signal ? 128 + signal : exitCode;
}

std::string ChildResult::Describe() const {
  std::ostringstream s;
  if (!started) s << "did not start";
  else if (timedOut) s << "timed out after " << seconds << " s";
  else if (signal) s << "killed by signal " << signal << " (" << strsignal(signal) << ")";
  else s << "exit " << exitCode;
  s << ", peak " << maxRssKiB / 1024 << " MiB";
  if (!err.empty()) s << "\n--- stderr ---\n" << err.substr(0, 4000);
  return s.str();
}

// A failure up to and including fork closes what was opened and returns with started false, which
// Status tells as -1. A program that cannot be executed is different: the child did start, and
// exits with 127.
Child::Child(const ChildOptions& options) : m_timeoutMs(options.timeoutMs), m_start(Now()) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStrings;
  std::set<std::string> overridden;
  for (const auto& kv : options.env) overridden.insert(kv.first);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // The parent's value is left out, so the child does not get the name twice.
    if (eq != std::string::npos && overridden.count(entry.substr(0, eq))) continue;
    envStrings.push_back(entry);
  }
  // A variable given twice takes its last value.
  for (size_t i = 0; i < options.env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < options.env.size(); ++j) later = later || options.env[j].first == options.env[i].first;
    if (!later) envStrings.push_back(options.env[i].first + "=" + options.env[i].second);
  }
  // The pointers reach into the strings, so both string vectors must be complete before this:
  // growing one could move its strings.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return;
  }
  int toFile = -1;
  if (!options.stdoutPath.empty()) {
    // Opened without creating or truncating: the file must exist, and older content beyond what
    // the child writes stays.
    toFile = open(options.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (toFile < 0) {
      close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      return;
    }
  }
  const std::string workDir = options.workDir.string();
  rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
  bool limitAs = options.addressSpaceLimit != 0;
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not carry O_CLOEXEC, so they outlive execve.
    dup2(in[0], 0);
    dup2(toFile >= 0 ? toFile : out[1], 1);
    dup2(err[1], 2);
    // Only the three standard descriptors stay: the pipe ends are closed here, not only at exec.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], toFile})
      if (fd > 2) close(fd);
    // As in a shell, 127 means the program could not be run; 126 marks the failed folder change.
    // _exit leaves the parent's exit handlers and buffered output alone.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    if (limitAs) setrlimit(RLIMIT_AS, &limit);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends: with its own copy of the write ends open it would never
  // read an end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (toFile >= 0) close(toFile);
  if (pid < 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return;
  }
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
  m_err = err[0];
  m_result.started = true;
  // A write to a child that has closed its input then fails with EPIPE, which ends Send, instead
  // of killing the test program. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdinText.empty()) Send(options.stdinText);
  // Closing gives the child its end of input; a program that reads to the end would otherwise wait
  // on.
  if (!options.keepStdinOpen) CloseStdin();
}

Child::~Child() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    Wait();
  }
  // Wait leaves the input pipe open, so it is closed here.
  CloseStdin();
}

// Goes on after partial writes and interruptions. On another error, or once the input is closed,
// the remaining bytes are dropped without a report.
void Child::Send(const std::string& bytes) {
  size_t done = 0;
  while (m_in >= 0 && done < bytes.size()) {
    ssize_t n = write(m_in, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Searches everything read so far, so a token split over two reads is found and one that came
// earlier answers at once.
bool Child::WaitForOutput(const std::string& token, int timeoutMs) {
  double deadline = Now() + timeoutMs / 1000.0;
  char buffer[4096];
  while (m_out >= 0 && m_result.out.find(token) == std::string::npos) {
    double left = deadline - Now();
    if (left <= 0) return false;
    pollfd fd{m_out, POLLIN, 0};
    // Rounded up: with 0.4 ms left the cast gives 0, and a zero timeout would make poll return at
    // once.
    int r = poll(&fd, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(m_out, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    m_result.out.append(buffer, static_cast<size_t>(got));
  }
  return m_result.out.find(token) != std::string::npos;
}

void Child::CloseStdin() {
  if (m_in >= 0) close(m_in);
  m_in = -1;
}

void Child::Kill(int sig) {
  // Wait sets m_pid to -1, so a process number the system may have given out again is not
  // signalled. Killing does not reap; Wait is still needed.
  if (m_pid > 0) kill(m_pid, sig);
}

ChildResult Child::Wait() {
  if (m_pid <= 0) return m_result;
  char buffer[65536];
  bool killed = false;
  // Both pipes are read together, because a child blocked on a full one would never close the
  // other.
  while (m_out >= 0 || m_err >= 0) {
    pollfd fds[2];
    int n = 0;
    if (m_out >= 0) fds[n++] = {m_out, POLLIN, 0};
    if (m_err >= 0) fds[n++] = {m_err, POLLIN, 0};
    int wait = 200;
    if (m_timeoutMs > 0 && !killed) {
      double left = m_start + m_timeoutMs / 1000.0 - Now();
      if (left <= 0) {
        // The loop goes on after the kill, to collect what is still in the pipes.
        kill(m_pid, SIGKILL);
        killed = true;
        m_result.timedOut = true;
      } else {
        wait = static_cast<int>(left * 1000) + 1;
      }
    }
    int r = poll(fds, static_cast<nfds_t>(n), wait);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == m_out ? m_result.out : m_result.err;
      if (got > 0) {
        // Beyond 64 MiB the output is still read but thrown away, so the child does not block on a
        // full pipe.
        if (sink.size() < (64u << 20)) sink.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == m_out ? m_out : m_err) = -1;
      }
    }
  }
  int status = 0;
  rusage usage{};
  for (;;) {
    // wait4 also delivers the resource use of this child, which the peak memory and processor time
    // come from.
    pid_t r = wait4(m_pid, &status, 0, &usage);
    if (r == m_pid) break;
    if (r < 0 && errno != EINTR) break;
  }
  m_pid = -1;
  m_result.seconds = Now() - m_start;
  m_result.maxRssKiB = usage.ru_maxrss;
  m_result.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(status)) m_result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) m_result.signal = WTERMSIG(status);
  // The kill for time is told by timedOut alone; another signal that came first is kept.
  if (m_result.timedOut && m_result.signal == SIGKILL) m_result.signal = 0;
  return m_result;
}

ChildResult RunChild(const ChildOptions& options) {
  Child child(options);
  return child.Wait();
}

ChildResult RunChild(const std::vector<std::string>& argv, const InFolder& where) {
  ChildOptions options;
  options.argv = argv;
  options.env = {{"XDG_DATA_HOME", (where.dir / "data").string()},
                 {"TRELVANE_REGISTRY_DIR", (where.dir / "registry").string()}};
  // Appended after the two folders, and the last value of a name wins, so a test can replace them.
  // "A=b=c" sets A to "b=c"; a name without "=" gets an empty value.
  for (const auto& e : where.env) {
    const auto eq = e.find('=');
    options.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
  }
  options.timeoutMs = 120000 * SlowdownFactor();
  options.stdinText = where.input;
  options.workDir = where.dir;
  options.stdoutPath = where.outPath;
  return RunChild(options);
}

ChildResult RunShell(const std::string& command) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.timeoutMs = 0;
  ChildResult r = RunChild(options);
  if (!r.err.empty()) std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r;
}

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  // A final line end adds no empty line, but empty lines in between are kept: "a", CR LF, LF, "b"
  // gives "a", "" and "b".
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

ForkedChild::ForkedChild(const std::function<int()>& fn) {
  std::fflush(nullptr);  // else the child would write the parent's buffered output again
  const pid_t pid = fork();
  // _exit keeps the child from returning into the test or running the parent's exit handlers.
  // Output that fn leaves buffered is not flushed.
  if (pid == 0) _exit(fn());
  m_pid = pid;
}

ForkedChild::~ForkedChild() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    Wait();
  }
}

bool ForkedChild::Running() const {
  if (m_pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by Wait. With WNOHANG, si_pid stays 0 while the
  // child runs, which is why info starts zeroed.
  if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

int ForkedChild::Wait() {
  if (m_pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do r = waitpid(m_pid, &status, 0);
  while (r < 0 && errno == EINTR);
  // Cleared even when waitpid fails, so the destructor does not signal a process that is no longer
  // ours.
  m_pid = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tv::test
