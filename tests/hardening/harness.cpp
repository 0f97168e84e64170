#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tv/bytes.h"
#include "tv/utf.h"
#include "files.h"

extern char** environ;

namespace hardening {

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

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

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

Child::Child(const ChildOptions& options) : m_timeoutMs(options.timeoutMs), m_start(Now()) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStrings;
  std::set<std::string> overridden;
  for (const auto& kv : options.env) overridden.insert(kv.first);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && overridden.count(entry.substr(0, eq))) continue;
    envStrings.push_back(entry);
  }
  for (const auto& kv : options.env) envStrings.push_back(kv.first + "=" + kv.second);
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
  rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
  bool limitAs = options.addressSpaceLimit != 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (limitAs) setrlimit(RLIMIT_AS, &limit);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return;
  }
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
  m_err = err[0];
  m_result.started = true;
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdinText.empty()) Send(options.stdinText);
  if (!options.keepStdinOpen) CloseStdin();
}

Child::~Child() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    Wait();
  }
  CloseStdin();
}

void Child::Send(const std::string& bytes) {
  size_t done = 0;
  while (m_in >= 0 && done < bytes.size()) {
    ssize_t n = write(m_in, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool Child::WaitForOutput(const std::string& token, int timeoutMs) {
  double deadline = Now() + timeoutMs / 1000.0;
  char buffer[4096];
  while (m_out >= 0 && m_result.out.find(token) == std::string::npos) {
    double left = deadline - Now();
    if (left <= 0) return false;
    pollfd fd{m_out, POLLIN, 0};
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
  if (m_pid > 0) kill(m_pid, sig);
}

ChildResult Child::Wait() {
  if (m_pid <= 0) return m_result;
  char buffer[65536];
  bool killed = false;
  while (m_out >= 0 || m_err >= 0) {
    pollfd fds[2];
    int n = 0;
    if (m_out >= 0) fds[n++] = {m_out, POLLIN, 0};
    if (m_err >= 0) fds[n++] = {m_err, POLLIN, 0};
    int wait = 200;
    if (m_timeoutMs > 0 && !killed) {
      double left = m_start + m_timeoutMs / 1000.0 - Now();
      if (left <= 0) {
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
  if (m_result.timedOut && m_result.signal == SIGKILL) m_result.signal = 0;
  return m_result;
}

ChildResult RunChild(const ChildOptions& options) {
  Child child(options);
  return child.Wait();
}

fs::path CorpusDir() {
  fs::path dir = TV_CORPUS_DIR;
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

std::vector<fs::path> CorpusMessages() {
  std::vector<fs::path> files;
  fs::path dir = CorpusDir();
  if (dir.empty()) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".msg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> CorpusDamagedAndForeign() {
  std::vector<fs::path> files;
  fs::path dir = CorpusDir();
  if (dir.empty()) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    bool fuzzerCase = name.rfind("clusterfuzz-", 0) == 0;
    bool foreign = e.path().parent_path().filename() == "cfb";
    if (fuzzerCase || foreign) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string bytes = tv::test::ReadFileBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path ToolPath() {
  fs::path p = fs::path(TV_BINARY_DIR) / "host" / "trelvane";
  return fs::exists(p) ? p : fs::path();
}

fs::path ModulePath() {
  fs::path p = fs::path(TV_BINARY_DIR) / "module" / "Trelvane.so";
  return fs::exists(p) ? p : fs::path();
}

fs::path HelperPath() {
  fs::path p = fs::path(TV_BINARY_DIR) / "tests" / "hardening_child";
  return fs::exists(p) ? p : fs::path();
}

std::vector<std::pair<std::string, std::string>> IsolatedEnv(const fs::path& dir) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "registry");
  return {{"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"TRELVANE_REGISTRY_DIR", (dir / "registry").string()},
          {"HOME", dir.string()},
          {"TZ", "CET-1"},
          {"TRELVANE_TEST", "1"}};
}

fs::path LogPathUnder(const fs::path& dir) {
  return dir / "data" / "TALVERIDGE" / "TALVERIDGE ORV" / "TALVERIDGE ORV.vlg";
}

namespace {

std::u16string Text(const uint8_t* p, uint32_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  tv::bytes::LoadUnits16(p, s.size(), s.data());
  return s;
}

}  // namespace

LogContents ReadLog(const fs::path& path) {
  LogContents log;
  std::vector<uint8_t> bytes = ReadBytes(path);
  log.fileBytes = bytes.size();
  uint64_t at = 0;
  while (at < bytes.size()) {
    uint64_t left = bytes.size() - at;
    if (left < 40) break;
    const uint8_t* p = bytes.data() + at;
    tv::bytes::Reader header(p, 40);
    const uint32_t size = header.U32();
    header.Skip(16);  // the local time
    const int32_t code = header.I32(), level = header.I32();
    const uint32_t src = header.U32() & 0x7FFFFFFF, fn = header.U32() & 0x7FFFFFFF, msg = header.U32() & 0x7FFFFFFF;
    if (uint64_t(size) != 40ull + src + fn + msg || size > left) break;
    LogEntry e;
    e.size = size;
    e.code = code;
    e.level = level;
    e.source = Text(p + 40, src);
    e.function = Text(p + 40 + src, fn);
    e.message = Text(p + 40 + src + fn, msg);
    log.entries.push_back(std::move(e));
    at += size;
  }
  log.validBytes = at;
  log.damaged = at != bytes.size();
  return log;
}

ChildResult RunPython(const std::string& script, const std::vector<std::string>& args, int timeoutMs) {
  ChildOptions o;
  // The system interpreter: python3-olefile is a Debian package.
  o.argv = {"/usr/bin/python3", (fs::path(TV_SOURCE_DIR) / "tests" / "hardening" / script).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeoutMs = timeoutMs;
  o.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  return RunChild(o);
}

std::vector<Snapshot> OlefileSnapshots(const std::vector<fs::path>& files) {
  std::vector<Snapshot> result(files.size());
  if (files.empty()) return result;
  std::vector<std::string> args;
  for (const auto& f : files) args.push_back(f.string());
  ChildResult r = RunPython("olefile_snapshot.py", args, 120000 * SlowdownFactor());
  // Output: "FILE <index>" then "<path>\t<size>:<sha256>" lines, or "OPENERROR".
  std::istringstream in(r.out);
  std::string line;
  Snapshot* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("FILE ", 0) == 0) {
      size_t index = std::stoul(line.substr(5));
      current = index < result.size() ? &result[index] : nullptr;
      continue;
    }
    if (!current) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) (*current)[line] = "";
    else (*current)[line.substr(0, tab)] = line.substr(tab + 1);
  }
  if (r.exitCode != 0)
    for (auto& s : result)
      if (s.empty()) s["PYTHONERROR"] = r.err.substr(0, 2000);
  return result;
}

void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) fn(i);
    });
  for (auto& t : pool) t.join();
}

std::string Utf8(const std::u16string& s) { return tv::ToUtf8(s, tv::UtfPolicy::kWtf8Latin1); }

}  // namespace hardening
