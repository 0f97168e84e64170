#include "child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace host_test {
namespace {

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& args, const ChildOptions& o) {
  // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string data = (o.dir / "data").string(), registry = (o.dir / "registry").string();
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (o.outPath.empty()) {
      dup2(out[1], 1);
    } else {
      int fd = open(o.outPath.c_str(), O_WRONLY);
      if (fd < 0) _exit(125);
      dup2(fd, 1);
    }
    dup2(err[1], 2);
    dup2(in[0], 0);
    close(out[0]);
    close(err[0]);
    close(in[1]);
    if (chdir(o.dir.c_str()) != 0) _exit(126);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("TRELVANE_REGISTRY_DIR", registry.c_str(), 1);
    for (const auto& e : o.env) putenv(const_cast<char*>(e.c_str()));
    alarm(30);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (!o.input.empty() && write(in[1], o.input.data(), o.input.size()) != static_cast<ssize_t>(o.input.size())) {
    // the child stopped reading; its result tells why
  }
  close(in[1]);
  ChildResult r;
  // Standard error is small; read standard output first, then the rest.
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace host_test
