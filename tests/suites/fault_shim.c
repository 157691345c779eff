// Fault injection for the fault suite: preloaded into zarvo, it counts the calls of each
// function below and makes the k-th call of one of them fail with a chosen errno (or, for read
// and write, come back short). Only this shim reads the environment:
//   ZARVO_FAULT=function:k:ERRNO   the call to fail (ERRNO as a name, or "short")
//   ZARVO_FAULT_NO_TMPFILE=1      open(O_TMPFILE) fails with EOPNOTSUPP, as on file systems
//                                 without unnamed files (not counted as a fault)
//   ZARVO_FAULT_LOG=path          at exit, "function count" per line, then "injected" if the
//                                 fault was made
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum Function {
  F_OPEN,
  F_READ,
  F_WRITE,
  F_CLOSE,
  F_FSYNC,
  F_RENAME,
  F_LINK,
  F_UNLINK,
  F_STAT,
  F_FSTAT,
  F_FCHMOD,
  F_FCHOWN,
  F_FTRUNCATE,
  F_LSEEK,
  F_REALPATH,
  F_MKOSTEMP,
  F_PTHREAD_CREATE,
  F_MALLOC,
  F_COUNT
};

static const char* const kNames[F_COUNT] = {
    "open",      "read",   "write",    "close",    "fsync",          "rename",
    "link",      "unlink", "stat",     "fstat",    "fchmod",         "fchown",
    "ftruncate", "lseek",  "realpath", "mkostemp", "pthread_create", "malloc"};

static const struct {
  const char* name;
  int value;
} kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC},      {"EACCES", EACCES}, {"EINTR", EINTR},
               {"EMFILE", EMFILE}, {"EEXIST", EEXIST},      {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
               {"EPERM", EPERM},   {"EFBIG", EFBIG},        {"EDQUOT", EDQUOT}, {"ENOENT", ENOENT},
               {"EXDEV", EXDEV},   {"EOVERFLOW", EOVERFLOW}};

static atomic_ulong calls[F_COUNT];
static atomic_int injected;
static pthread_once_t configured = PTHREAD_ONCE_INIT;
static int fault_function = -1;
static unsigned long fault_call;
static int fault_errno;  // 0 for a short read or write
static int no_tmpfile;

static void configure(void) {
  const char* fault = getenv("ZARVO_FAULT");
  no_tmpfile = getenv("ZARVO_FAULT_NO_TMPFILE") != NULL;
  if (fault == NULL) return;
  const char* colon = strchr(fault, ':');
  if (colon == NULL) return;
  char* end = NULL;
  const unsigned long call = strtoul(colon + 1, &end, 10);
  if (end == NULL || *end != ':') return;
  const char* what = end + 1;
  int value = -1;
  if (strcmp(what, "short") == 0) value = 0;
  for (size_t i = 0; i < sizeof kErrnos / sizeof kErrnos[0]; ++i) {
    if (strcmp(what, kErrnos[i].name) == 0) value = kErrnos[i].value;
  }
  for (int f = 0; f < F_COUNT; ++f) {
    if (strlen(kNames[f]) == (size_t)(colon - fault) &&
        strncmp(kNames[f], fault, (size_t)(colon - fault)) == 0 && value >= 0) {
      fault_function = f;
      fault_call = call;
      fault_errno = value;
    }
  }
}

// Counts the call; true when it is the one to fail.
static int is_fault(enum Function function) {
  pthread_once(&configured, configure);
  const unsigned long call = atomic_fetch_add(&calls[function], 1) + 1;
  if ((int)function != fault_function || call != fault_call) return 0;
  atomic_store(&injected, 1);
  return 1;
}

static int fail(int error) {
  errno = error;
  return -1;
}

// The wrapped function's address, looked up on the first call (by any thread: they all find
// the same).
static void* lookup(_Atomic(void*)* cache, const char* name) {
  void* address = atomic_load(cache);
  if (address == NULL) {
    address = dlsym(RTLD_NEXT, name);
    atomic_store(cache, address);
  }
  return address;
}

// Declares real_NAME, the wrapped function, of the type that the system headers give it (ISO C
// converts no data pointer to a function pointer; POSIX lets the bytes be copied).
#define REAL(name)                                      \
  static _Atomic(void*) found_##name;                   \
  __typeof__(&name) real_##name;                        \
  {                                                     \
    void* address = lookup(&found_##name, #name);       \
    memcpy(&real_##name, &address, sizeof real_##name); \
  }                                                     \
  (void)0

// Written with raw system calls, which the counts must not include.
__attribute__((destructor)) static void write_log(void) {
  const char* path = getenv("ZARVO_FAULT_LOG");
  if (path == NULL) return;
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[64];
  for (int f = 0; f < F_COUNT; ++f) {
    const int length = snprintf(line, sizeof line, "%s %lu\n", kNames[f], atomic_load(&calls[f]));
    syscall(SYS_write, fd, line, (size_t)length);
  }
  if (atomic_load(&injected)) syscall(SYS_write, fd, "injected\n", (size_t)9);
  syscall(SYS_close, fd);
}

// ---------------------------------------------------------------------------------------------

static int refused_open(int flags) {
  if (is_fault(F_OPEN)) return fail(fault_errno);
  if (no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) return fail(EOPNOTSUPP);
  return 0;
}

static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(open);
  return refused_open(flags) ? -1 : real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(open64);
  return refused_open(flags) ? -1 : real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(openat);
  return refused_open(flags) ? -1 : real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(openat64);
  return refused_open(flags) ? -1 : real_openat64(dirfd, path, flags, mode);
}

// A short transfer moves half of the request, at least one byte.
static size_t shortened(size_t count) {
  return count > 1 ? count / 2 : count;
}

// Standard input, output and error are left alone: the failure report goes there, and where it
// goes is the user's business.
static int is_standard_stream(int fd) {
  return fd <= STDERR_FILENO;
}

ssize_t read(int fd, void* buffer, size_t count) {
  REAL(read);
  if (!is_standard_stream(fd) && is_fault(F_READ)) {
    if (fault_errno != 0) return fail(fault_errno);
    count = shortened(count);
  }
  return real_read(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  if (!is_standard_stream(fd) && is_fault(F_WRITE)) {
    if (fault_errno != 0) return fail(fault_errno);
    count = shortened(count);
  }
  return real_write(fd, buffer, count);
}

// As on Linux, a close that fails has still released the descriptor.
int close(int fd) {
  REAL(close);
  const int faulted = is_fault(F_CLOSE);
  const int result = real_close(fd);
  return faulted ? fail(fault_errno) : result;
}

int fsync(int fd) {
  REAL(fsync);
  return is_fault(F_FSYNC) ? fail(fault_errno) : real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return is_fault(F_FSYNC) ? fail(fault_errno) : real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  return is_fault(F_RENAME) ? fail(fault_errno) : real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  return is_fault(F_RENAME) ? fail(fault_errno) : real_renameat(from_dir, from, to_dir, to);
}

int link(const char* from, const char* to) {
  REAL(link);
  return is_fault(F_LINK) ? fail(fault_errno) : real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL(linkat);
  return is_fault(F_LINK) ? fail(fault_errno) : real_linkat(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  return is_fault(F_UNLINK) ? fail(fault_errno) : real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  return is_fault(F_UNLINK) ? fail(fault_errno) : real_unlinkat(dir, path, flags);
}

int stat(const char* restrict path, struct stat* restrict status) {
  REAL(stat);
  return is_fault(F_STAT) ? fail(fault_errno) : real_stat(path, status);
}

int stat64(const char* restrict path, struct stat64* restrict status) {
  REAL(stat64);
  return is_fault(F_STAT) ? fail(fault_errno) : real_stat64(path, status);
}

int fstat(int fd, struct stat* status) {
  REAL(fstat);
  return is_fault(F_FSTAT) ? fail(fault_errno) : real_fstat(fd, status);
}

int fstat64(int fd, struct stat64* status) {
  REAL(fstat64);
  return is_fault(F_FSTAT) ? fail(fault_errno) : real_fstat64(fd, status);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  return is_fault(F_FCHMOD) ? fail(fault_errno) : real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown);
  return is_fault(F_FCHOWN) ? fail(fault_errno) : real_fchown(fd, owner, group);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  return is_fault(F_FTRUNCATE) ? fail(fault_errno) : real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  return is_fault(F_FTRUNCATE) ? fail(fault_errno) : real_ftruncate64(fd, length);
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(lseek);
  return is_fault(F_LSEEK) ? fail(fault_errno) : real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  REAL(lseek64);
  return is_fault(F_LSEEK) ? fail(fault_errno) : real_lseek64(fd, offset, whence);
}

char* realpath(const char* restrict path, char* restrict resolved) {
  REAL(realpath);
  if (is_fault(F_REALPATH)) {
    errno = fault_errno;
    return NULL;
  }
  return real_realpath(path, resolved);
}

int mkostemp(char* pattern, int flags) {
  REAL(mkostemp);
  return is_fault(F_MKOSTEMP) ? fail(fault_errno) : real_mkostemp(pattern, flags);
}

int mkostemp64(char* pattern, int flags) {
  REAL(mkostemp64);
  return is_fault(F_MKOSTEMP) ? fail(fault_errno) : real_mkostemp64(pattern, flags);
}

// Returns the error instead of setting errno, as pthread functions do.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  REAL(pthread_create);
  return is_fault(F_PTHREAD_CREATE) ? fault_errno
                                    : real_pthread_create(thread, attributes, start, argument);
}

// glibc's own entry, so that no dlsym (which may allocate) is needed here.
extern void* __libc_malloc(size_t size);

void* malloc(size_t size) {
  if (is_fault(F_MALLOC)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
