// Preloaded (LD_PRELOAD) into the real binary to make exactly one allocation fail, as a
// machine out of memory would fail it, so that a test can go over every allocation a run
// makes:
//   PELMORA_FAIL_ALLOCATION=<n>      the n-th allocation counted from main's first, in
//                                    every thread, returns no memory (n from 1; 0 or
//                                    unset: none fails, they are only counted);
//   PELMORA_ALLOCATION_LOG=<path>    is given "allocations <count>" when the process
//                                    ends through exit, and "failed <n>" the moment the
//                                    n-th allocation is refused, followed by the calls
//                                    that made it, so that a failing case shows where.
//   PELMORA_ALLOCATION_PROGRAM=<path> limits all this to the program at that path, so that
//                                    a wrapper (taskset, timeout) passes the preload on
//                                    untouched.
// Counted are malloc, calloc, realloc (to a size), reallocarray, memalign, aligned_alloc,
// posix_memalign, valloc and pvalloc; operator new, the C++ library's containers and the
// other libraries reach them too. What runs before main, the libraries' start-up and the
// program's static objects, is not counted: there is nothing a program can do about it;
// nor can it about the loader's work later (a module loaded, its thread-local data), which
// the calls logged with a failure show.
// The memory itself comes from the C library's allocator under its internal names, so
// that nothing here allocates or recurses.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
using Main = int (*)(int, char**, char**);
using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::uint64_t failing = 0;  // set before main, read only after
Main real_main = nullptr;

// The log's descriptor, opened before main; -1 without one.
int log_fd = -1;

void log_line(const char* key, std::uint64_t value) {
  if (log_fd < 0) return;
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "%s %llu\n", key, static_cast<unsigned long long>(value));
  if (length > 0) ::syscall(SYS_write, log_fd, line, static_cast<std::size_t>(length));
}

// Whether this allocation is the one to fail.
bool refused() {
  if (!counting.load(std::memory_order_relaxed)) return false;
  const std::uint64_t number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (number != failing) return false;
  log_line("failed", number);
  if (log_fd >= 0) {
    // The unwinder's first use loads it, with allocations of its own: this one is past.
    void* calls[48];
    backtrace_symbols_fd(calls, backtrace(calls, 48), log_fd);
  }
  errno = ENOMEM;
  return true;
}

void log_count() { log_line("allocations", allocations.load()); }

// Whether this process runs the program that PELMORA_ALLOCATION_PROGRAM names, if any.
bool is_the_program() {
  const char* program = std::getenv("PELMORA_ALLOCATION_PROGRAM");
  if (program == nullptr) return true;
  char own[4096];
  const long length = ::syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", own, sizeof own - 1);
  if (length < 0) return false;
  own[length] = '\0';
  char wanted[4096];
  return ::realpath(program, wanted) != nullptr && std::strcmp(own, wanted) == 0;
}

int counting_main(int argc, char** argv, char** environment) {
  if (!is_the_program()) return real_main(argc, argv, environment);
  if (const char* path = std::getenv("PELMORA_ALLOCATION_LOG")) {
    log_fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  if (const char* n = std::getenv("PELMORA_FAIL_ALLOCATION"))
    failing = std::strtoull(n, nullptr, 10);
  // Registered before main runs, so that it runs after everything main registers.
  std::atexit(log_count);
  counting.store(true);
  return real_main(argc, argv, environment);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refused() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return refused() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
  // To size 0 it frees, which cannot fail.
  if (size != 0 || pointer == nullptr) {
    if (refused()) return nullptr;
  }
  return __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return refused() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return refused() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (refused()) return ENOMEM;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *pointer = memory;
  return 0;
}

void* valloc(std::size_t size) { return refused() ? nullptr : __libc_valloc(size); }
void* pvalloc(std::size_t size) { return refused() ? nullptr : __libc_pvalloc(size); }

// The C library's start of the program, which hands main over: counting starts there.
int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
  real_main = main;
  // Found without an allocation: the symbol is the C library's own.
  static const auto real = reinterpret_cast<StartMain>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  return real(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
