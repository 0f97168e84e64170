// Allocation failure for a whole program, loaded into it with LD_PRELOAD: the C heap's entry
// points (malloc, calloc, realloc, the aligned forms) are replaced, so every allocation of the
// program counts, operator new of a statically linked C++ run-time and of a module loaded later
// included. Counting starts when main starts and ends when exit begins (the program's own
// start-up and shut-down are not swept).
//
//   TV_ALLOC_FAIL_AT=K     the K-th allocation counted fails (null, errno ENOMEM); 0 or unset: none
//   TV_ALLOC_COUNT_FILE=P  at exit, the number of allocations counted is written to P
//
// Nothing here allocates: the real allocator is glibc's own (__libc_malloc, ...), and the
// environment is read once, when main starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_seen{0};
long g_failAt = 0;
const char* g_countFile = nullptr;

long ParseCount(const char* s) {
  long v = 0;
  for (; s && *s >= '0' && *s <= '9'; ++s) v = v * 10 + (*s - '0');
  return v;
}

// Counts one allocation; true when it is the one to refuse.
bool Refuse() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const long n = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != g_failAt) return false;
  errno = ENOMEM;
  return true;
}

void WriteCount() {
  g_armed.store(false);
  if (!g_countFile) return;
  char text[32];
  int len = 0;
  long n = g_seen.load();
  char digits[24];
  int d = 0;
  do {
    digits[d++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (d > 0) text[len++] = digits[--d];
  text[len++] = '\n';
  int fd = ::open(g_countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text, std::size_t(len)) != len) {
  }
  ::close(fd);
}

using Main = int (*)(int, char**, char**);
Main g_main = nullptr;

int ArmedMain(int argc, char** argv, char** envp) {
  g_failAt = ParseCount(std::getenv("TV_ALLOC_FAIL_AT"));
  g_countFile = std::getenv("TV_ALLOC_COUNT_FILE");
  std::atexit(WriteCount);  // runs before the destructors registered earlier
  g_armed.store(true);
  return g_main(argc, argv, envp);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return Refuse() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t n, std::size_t size) { return Refuse() ? nullptr : __libc_calloc(n, size); }
void* realloc(void* p, std::size_t size) { return Refuse() ? nullptr : __libc_realloc(p, size); }
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t size) {
  return Refuse() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return Refuse() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (Refuse()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// The C library calls this with the program's main: main is wrapped so that counting starts there.
int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtldFini)(),
                      void* stackEnd) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  g_main = main;
  return real(ArmedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

}  // extern "C"
