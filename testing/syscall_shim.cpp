// Preloaded (LD_PRELOAD) into the real binary by tests that need to see or steer a few
// system calls without a change to the program:
//   PELMORA_SHIM_LOG=<path>          appends "fdatasync", "linkat <name>" and
//                                    "renameat <name>" lines, one a call, in call order;
//   PELMORA_SHIM_NO_TMPFILE=<errno>  makes every O_TMPFILE open fail with that error, as
//                                    on a file system without unnamed files;
//   PELMORA_SHIM_STALL=write         stops the first and every later write to a file
//                                    (descriptor above 2) for good, or
//   PELMORA_SHIM_STALL=renameat      stops every renameat before it is made until a signal
//                                    is pending (it is held there), at most 10 s, or
//   PELMORA_SHIM_STALL=linkat        every linkat for 2 ms, so that a batch takes a while
//                                    however many cores name its masks, or
//   PELMORA_SHIM_STALL=renameat-until every renameat before it is made until the file
//                                    PELMORA_SHIM_STALL_UNTIL names exists, at most 30 s;
//   PELMORA_SHIM_STALL_MARK=<path>   is created when a stall begins, so that a test knows
//                                    when to send its signal;
//   PELMORA_SHIM_HOLD_OPEN=<path>    holds every open of exactly that path (a photo), and
//   PELMORA_SHIM_HOLD_LINK=<name>    every linkat or renameat to that name (a mask being
//                                    named), until the file PELMORA_SHIM_RELEASE_OPEN, or
//                                    _LINK, names exists; that name with ".held" added is
//                                    created when the hold begins. A batch waits there for
//                                    as long as its test needs, and the test knows when.
// Only raw system calls are made here, so that nothing recurses into the shim.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("PELMORA_SHIM_LOG");
    if (path == nullptr) return -1;
    return static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }();
  return fd;
}

void log_event(const char* event, const char* name) {
  if (log_fd() < 0) return;
  std::string line = event;
  if (name != nullptr) line += std::string(" ") + name;
  line += '\n';
  ::syscall(SYS_write, log_fd(), line.data(), line.size());
}

bool stalls(const char* call) {
  const char* stall = std::getenv("PELMORA_SHIM_STALL");
  return stall != nullptr && std::strcmp(stall, call) == 0;
}

// Creates the file at `path` where there is none, as a sign to the test.
void touch(const char* path) {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::syscall(SYS_close, fd);
}

void mark_stall() {
  if (const char* mark = std::getenv("PELMORA_SHIM_STALL_MARK")) touch(mark);
}

void sleep_through(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
  while (::syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
  }
}

void sleep_until_it_exists(const char* path, long most_milliseconds) {
  for (long waited = 0; waited < most_milliseconds; ++waited) {
    if (::syscall(SYS_faccessat, AT_FDCWD, path, F_OK, 0) == 0) return;
    sleep_through(1);
  }
}

// However late the test's signal comes on a loaded machine, the rename waits for it.
void sleep_until_a_signal_is_pending(long most_milliseconds) {
  for (long waited = 0; waited < most_milliseconds; ++waited) {
    std::uint64_t pending = 0;  // the kernel's signal set: one bit a signal, 64 of them
    if (::syscall(SYS_rt_sigpending, &pending, sizeof pending) == 0 && pending != 0) return;
    sleep_through(1);
  }
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int tmpfile_error() {
  const char* error = std::getenv("PELMORA_SHIM_NO_TMPFILE");
  return error == nullptr ? 0 : std::atoi(error);
}

void hold_if_asked(const char* hold, const char* release, const char* name) {
  const char* held = std::getenv(hold);
  const char* released = std::getenv(release);
  if (held == nullptr || released == nullptr || name == nullptr || std::strcmp(held, name) != 0) {
    return;
  }
  touch((std::string(released) + ".held").c_str());
  while (::syscall(SYS_faccessat, AT_FDCWD, released, F_OK) != 0) sleep_through(1);
}

// The mode that follows the flags of an open only where they create a file.
mode_t mode_argument(int flags, va_list arguments) {
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  return static_cast<mode_t>(va_arg(arguments, int));
}

int open_at(const char* real_name, int folder, const char* path, int flags, mode_t mode) {
  hold_if_asked("PELMORA_SHIM_HOLD_OPEN", "PELMORA_SHIM_RELEASE_OPEN", path);
  if ((flags & O_TMPFILE) == O_TMPFILE && tmpfile_error() != 0) {
    errno = tmpfile_error();
    return -1;
  }
  using OpenAt = int (*)(int, const char*, int, ...);
  static const OpenAt real = next<OpenAt>(real_name);
  return real(folder, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_at("openat", folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_at("openat64", folder, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_at("openat", AT_FDCWD, path, flags, mode);
}

int fdatasync(int fd) {
  log_event("fdatasync", nullptr);
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  log_event("linkat", to);
  hold_if_asked("PELMORA_SHIM_HOLD_LINK", "PELMORA_SHIM_RELEASE_LINK", to);
  if (stalls("linkat")) sleep_through(2);
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(from_folder, from, to_folder, to, flags);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  log_event("renameat", to);
  hold_if_asked("PELMORA_SHIM_HOLD_LINK", "PELMORA_SHIM_RELEASE_LINK", to);
  if (stalls("renameat")) {
    mark_stall();
    sleep_until_a_signal_is_pending(10'000);
  }
  if (const char* until = std::getenv("PELMORA_SHIM_STALL_UNTIL");
      until != nullptr && stalls("renameat-until")) {
    mark_stall();
    sleep_until_it_exists(until, 30'000);
  }
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_folder, from, to_folder, to);
}

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

ssize_t write(int fd, const void* bytes, size_t size) {
  if (fd > 2 && stalls("write")) {
    mark_stall();
    // ppoll of nothing without a timeout waits as pause() does; aarch64 has no SYS_pause.
    while (true) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
  }
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, bytes, size);
}

}  // extern "C"
