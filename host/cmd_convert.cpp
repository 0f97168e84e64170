// `trelvane convert`: the command itself is built with GMime into a program of its own,
// trelvane-convert (host/mime/), so that the tool's other commands never load GMime and the
// libraries it pulls in: each start of the tool stays as cheap as before. The tool runs that
// program in its place, found beside the tool (the build tree) or in PREFIX/lib/trelvane
// (installed). The Windows build has no convert.
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/cli.h"
#include "host/commands.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace host {
namespace {

ConvertCommand g_convert = nullptr;

#ifndef _WIN32
std::string Beside(const std::string& exe, const char* relative) {
  std::size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" + relative;
}

std::string HelperPath() {
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return std::string();
  exe.resize(static_cast<std::size_t>(n));
  for (const char* candidate : {"trelvane-convert", "../lib/trelvane/trelvane-convert"}) {
    std::string p = Beside(exe, candidate);
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}
#endif

}  // namespace

void SetConvertCommand(ConvertCommand command) { g_convert = command; }

int RunConvert(const Options& o, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (g_convert) return g_convert(o, out, err);
#ifdef _WIN32
  (void)o;
  (void)args;
  (void)out;
  Complain(err, "convert is not part of the Windows build of the tool");
  return kExitFailed;
#else
  (void)o;
  const std::string helper = HelperPath();
  if (helper.empty()) {
    Complain(err, "convert: the program trelvane-convert is not installed beside the tool");
    return kExitFailed;
  }
  std::fflush(out);
  std::fflush(err);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helper.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (out == stdout && err == stderr && fileno(out) == 1 && fileno(err) == 2) {
    // The command line's own streams: the program takes this process's place.
    execv(helper.c_str(), argv.data());
    Complain(err, "convert: cannot start " + helper + ": " + std::strerror(errno));
    return kExitFailed;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fileno(out) != 1) posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  if (fileno(err) != 2) posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    Complain(err, "convert: cannot start " + helper + ": " + std::strerror(rc));
    return kExitFailed;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  Complain(err, "convert: " + helper + " ended by signal " + std::to_string(WTERMSIG(status)));
  return kExitFailed;
#endif
}

}  // namespace host
