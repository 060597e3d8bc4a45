/*
 * Forks a child to run the reader and learns the outcome from a pipe and the exit status. In the
 * child, allocations pass through note(), which compares them with the ceiling and either ends the
 * process, refuses the request or lets it go on. The globals are set in the child only, after the
 * fork, so the parent's ceiling stays 0. What the reader changes in memory is lost with the child;
 * only its bool and the largest request come back.
 */
#include "alloc_probe.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVORIN_PROBE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVORIN_PROBE_ASAN 1
#endif

namespace {

std::atomic<std::size_t> ceiling{0};  // 0: no ceiling (the parent, and every other test)
std::atomic<std::size_t> largest{0};
std::atomic<bool> refusing{false};  // requests above the ceiling fail instead of ending the child
int reportFd = -1;

const int kLargeExit = 86;

// Sent as raw bytes, since both ends are the same program. A result of -1 marks a request above
// the ceiling.
struct Report {
  int result;
  std::size_t largest;
};

// Whether a request of n bytes may be served.
bool note(std::size_t n) {
  // Runs inside malloc, so nothing here may allocate. With no ceiling it returns before recording
  // anything.
  const std::size_t c = ceiling.load(std::memory_order_relaxed);
  if (c == 0) return true;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop stops once
  // another thread has stored a value at least as large.
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
  if (n > c && refusing.load(std::memory_order_relaxed)) return false;
  if (n > c) {
    Report r{-1, n};
    if (write(reportFd, &r, sizeof r) < 0) {
    }
    // Skips exit handlers and stdio flushing, which could allocate again.
    _exit(kLargeExit);
  }
  return true;
}

}  // namespace

#ifdef TAVORIN_PROBE_ASAN
// The sanitizer owns malloc; its hook sees every allocation as it is made.
extern "C" void __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
namespace {
// A hook can only observe, so the verdict is dropped; this is why canRefuse() is false here.
void mallocHook(const volatile void*, std::size_t n) { (void)note(n); }
void freeHook(const volatile void*) {}
void installHooks() { __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook); }
}  // namespace
#else
// Interpose the C allocator for the whole process (library included): every
// request is checked before the C library's allocator serves it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
  if (!note(n)) return nullptr;
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  // Without this a product could wrap past the check: with 64-bit sizes, 2^33 items of 2^31 bytes
  // come to 0.
  if (n != 0 && count > static_cast<std::size_t>(-1) / n) return nullptr;
  if (!note(count * n)) return nullptr;
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  // On refusal the old block stays valid and still belongs to the caller, as realloc promises.
  if (!note(n)) return nullptr;
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  if (!note(n)) return nullptr;
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  if (!note(n)) return nullptr;
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  // Reports failure by its return value and leaves *out untouched.
  if (!note(n)) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
namespace {
void installHooks() {}

// Address space in use now, from /proc/self/status.
long long virtualBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::atoll(line + 7);
  }
  std::fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}
}  // namespace
#endif

namespace probe {

namespace {
Outcome runInChild(std::size_t ceilingBytes, bool refuse, const std::function<bool()>& reader);
}  // namespace

Outcome runWithCeiling(std::size_t ceilingBytes, const std::function<bool()>& reader) {
  return runInChild(ceilingBytes, false, reader);
}

bool canRefuse() {
#ifdef TAVORIN_PROBE_ASAN
  return false;
#else
  return true;
#endif
}

Outcome runRefusing(std::size_t ceilingBytes, const std::function<bool()>& reader) {
  return runInChild(ceilingBytes, true, reader);
}

namespace {

Outcome runInChild(std::size_t ceilingBytes, bool refuse, const std::function<bool()>& reader) {
  Outcome out;
  int fds[2];
  if (pipe(fds) != 0) {
    out.failure = "pipe failed";
    return out;
  }
  // Text still buffered at the fork would be copied into the child and printed twice, as the child
  // flushes stdout too.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    out.failure = "fork failed";
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    reportFd = fds[1];
#ifndef TAVORIN_PROBE_ASAN
    const long long used = virtualBytes();
    if (used > 0) {
      // A 64 MiB ceiling allows 384 MiB beyond what is already mapped.
      const rlim_t limit = static_cast<rlim_t>(used) + 2 * ceilingBytes + (256u << 20);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_AS, &rl);
    }
#endif
    installHooks();
    refusing.store(refuse);
    // Set last, because it switches the checks on: reportFd, the hooks and the refusing mode must
    // be in place. It is cleared again before the flush and the report.
    ceiling.store(ceilingBytes);
    const bool result = reader();
    ceiling.store(0);
    std::fflush(stdout);
    Report r{result ? 1 : 0, largest.load()};
    if (write(fds[1], &r, sizeof r) < 0) {
    }
    _exit(0);
  }
  // While the parent held the write end, read would never see end of file after a child that died
  // without reporting.
  close(fds[1]);
  // The -2 stays if no report arrives, so it cannot pass for a result.
  Report r{-2, 0};
  const ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got == static_cast<ssize_t>(sizeof r)) out.largestRequest = r.largest;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kLargeExit) {
    out.largeRequest = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof r && r.result >= 0) {
    out.finished = true;
    out.result = r.result == 1;
  } else if (WIFSIGNALED(status)) {
    out.failure = std::string("killed by signal ") + std::to_string(WTERMSIG(status));
  } else {
    out.failure = "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

}  // namespace

}  // namespace probe
