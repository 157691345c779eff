// Fault injection for the fault and race suites: preloaded into zarvo, it counts the calls of
// each function below and makes the k-th call of one of them fail with a chosen errno (or, for
// read and write, come back short), or stops the process there. Only this shim reads the
// environment:
//   ZARVO_FAULT=function:k:ERRNO   the call to fail (ERRNO as a name, or "short")
//   ZARVO_FAULT_PAUSE=function:k[:name]
//                                 before the k-th call (of those on a path whose last part is
//                                 `name`, when given) the process stops itself with SIGSTOP,
//                                 so that a test can act at that step and then let it go on
//   ZARVO_FAULT_NO_TMPFILE=1      open(O_TMPFILE) fails with EOPNOTSUPP, as on file systems
//                                 without unnamed files (not counted as a fault)
//   ZARVO_FAULT_LOG=path          at exit, "function count" per line, then "injected" if the
//                                 fault was made
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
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
  F_FSTATAT,
  F_STATFS,
  F_FACCESSAT,
  F_FCNTL,
  F_FLOCK,
  F_LISTXATTR,
  F_GETXATTR,
  F_SETXATTR,
  F_REMOVEXATTR,
  F_FCHMOD,
  F_FCHOWN,
  F_FTRUNCATE,
  F_LSEEK,
  F_REALPATH,
  F_PTHREAD_CREATE,
  F_MALLOC,
  F_COUNT
};

static const char* const kNames[F_COUNT] = {
    "open",      "read",      "write",    "close",          "fsync",       "rename",    "link",
    "unlink",    "stat",      "fstat",    "fstatat",        "statfs",      "faccessat", "fcntl",
    "flock",     "listxattr", "getxattr", "setxattr",       "removexattr", "fchmod",    "fchown",
    "ftruncate", "lseek",     "realpath", "pthread_create", "malloc"};

static const struct {
  const char* name;
  int value;
} kErrnos[] = {{"EIO", EIO},         {"ENOSPC", ENOSPC},       {"EACCES", EACCES},
               {"EINTR", EINTR},     {"EMFILE", EMFILE},       {"EEXIST", EEXIST},
               {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},       {"EPERM", EPERM},
               {"EFBIG", EFBIG},     {"EDQUOT", EDQUOT},       {"ENOENT", ENOENT},
               {"EXDEV", EXDEV},     {"EOVERFLOW", EOVERFLOW}, {"EBUSY", EBUSY},
               {"EROFS", EROFS},     {"EINVAL", EINVAL},       {"ENOSYS", ENOSYS},
               {"ENOTSUP", ENOTSUP}, {"ERANGE", ERANGE},       {"ENOLCK", ENOLCK}};

static atomic_ulong calls[F_COUNT];
static atomic_int injected;
static pthread_once_t configured = PTHREAD_ONCE_INIT;
static int fault_function = -1;
static unsigned long fault_call;
static int fault_errno;  // 0 for a short read or write
static int pause_function = -1;
static unsigned long pause_call;
static const char* pause_name;  // NULL: any call counts
static atomic_ulong pause_calls;
static int no_tmpfile;

// Parses "function:k:rest" into the function's index and k; NULL when it is no such text.
static const char* parse_call(const char* text, int* function, unsigned long* call) {
  const char* colon = strchr(text, ':');
  if (colon == NULL) return NULL;
  char* end = NULL;
  *call = strtoul(colon + 1, &end, 10);
  for (int f = 0; f < F_COUNT; ++f) {
    if (strlen(kNames[f]) == (size_t)(colon - text) &&
        strncmp(kNames[f], text, (size_t)(colon - text)) == 0) {
      *function = f;
      return end;
    }
  }
  return NULL;
}

static void configure(void) {
  no_tmpfile = getenv("ZARVO_FAULT_NO_TMPFILE") != NULL;
  const char* pause = getenv("ZARVO_FAULT_PAUSE");
  const char* rest = pause == NULL ? NULL : parse_call(pause, &pause_function, &pause_call);
  if (rest != NULL && *rest == ':') pause_name = rest + 1;
  const char* fault = getenv("ZARVO_FAULT");
  int function = -1;
  unsigned long call = 0;
  rest = fault == NULL ? NULL : parse_call(fault, &function, &call);
  if (rest == NULL || *rest != ':') return;
  const char* what = rest + 1;
  int value = -1;
  if (strcmp(what, "short") == 0) value = 0;
  for (size_t i = 0; i < sizeof kErrnos / sizeof kErrnos[0]; ++i) {
    if (strcmp(what, kErrnos[i].name) == 0) value = kErrnos[i].value;
  }
  if (value < 0) return;
  fault_function = function;
  fault_call = call;
  fault_errno = value;
}

static int names_the_pause(const char* path) {
  if (pause_name == NULL) return 1;
  if (path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  return strcmp(slash == NULL ? path : slash + 1, pause_name) == 0;
}

// Counts the call, stopping the process first if it is the one to pause at; true when it is
// the one to fail. `path`: the file that it concerns, where it takes one.
static int is_fault_at(enum Function function, const char* path) {
  pthread_once(&configured, configure);
  if ((int)function == pause_function && names_the_pause(path) &&
      atomic_fetch_add(&pause_calls, 1) + 1 == pause_call) {
    raise(SIGSTOP);
  }
  const unsigned long call = atomic_fetch_add(&calls[function], 1) + 1;
  if ((int)function != fault_function || call != fault_call) return 0;
  atomic_store(&injected, 1);
  return 1;
}

static int is_fault(enum Function function) {
  return is_fault_at(function, NULL);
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

static int refused_open(const char* path, int flags) {
  if (is_fault_at(F_OPEN, path)) return fail(fault_errno);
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
  return refused_open(path, flags) ? -1 : real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(open64);
  return refused_open(path, flags) ? -1 : real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(openat);
  return refused_open(path, flags) ? -1 : real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  REAL(openat64);
  return refused_open(path, flags) ? -1 : real_openat64(dirfd, path, flags, mode);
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
  return is_fault_at(F_RENAME, to) ? fail(fault_errno) : real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  return is_fault_at(F_RENAME, to) ? fail(fault_errno) : real_renameat(from_dir, from, to_dir, to);
}

int link(const char* from, const char* to) {
  REAL(link);
  return is_fault_at(F_LINK, to) ? fail(fault_errno) : real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL(linkat);
  return is_fault_at(F_LINK, to) ? fail(fault_errno)
                                 : real_linkat(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  return is_fault_at(F_UNLINK, path) ? fail(fault_errno) : real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  return is_fault_at(F_UNLINK, path) ? fail(fault_errno) : real_unlinkat(dir, path, flags);
}

int stat(const char* restrict path, struct stat* restrict status) {
  REAL(stat);
  return is_fault_at(F_STAT, path) ? fail(fault_errno) : real_stat(path, status);
}

int stat64(const char* restrict path, struct stat64* restrict status) {
  REAL(stat64);
  return is_fault_at(F_STAT, path) ? fail(fault_errno) : real_stat64(path, status);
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
  if (is_fault_at(F_REALPATH, path)) {
    errno = fault_errno;
    return NULL;
  }
  return real_realpath(path, resolved);
}

int fstatat(int dir, const char* restrict path, struct stat* restrict status, int flags) {
  REAL(fstatat);
  return is_fault_at(F_FSTATAT, path) ? fail(fault_errno) : real_fstatat(dir, path, status, flags);
}

int fstatat64(int dir, const char* restrict path, struct stat64* restrict status, int flags) {
  REAL(fstatat64);
  return is_fault_at(F_FSTATAT, path) ? fail(fault_errno)
                                      : real_fstatat64(dir, path, status, flags);
}

int statfs(const char* path, struct statfs* status) {
  REAL(statfs);
  return is_fault_at(F_STATFS, path) ? fail(fault_errno) : real_statfs(path, status);
}

int statfs64(const char* path, struct statfs64* status) {
  REAL(statfs64);
  return is_fault_at(F_STATFS, path) ? fail(fault_errno) : real_statfs64(path, status);
}

int fstatfs(int fd, struct statfs* status) {
  REAL(fstatfs);
  return is_fault(F_STATFS) ? fail(fault_errno) : real_fstatfs(fd, status);
}

int fstatfs64(int fd, struct statfs64* status) {
  REAL(fstatfs64);
  return is_fault(F_STATFS) ? fail(fault_errno) : real_fstatfs64(fd, status);
}

int faccessat(int dir, const char* path, int mode, int flags) {
  REAL(faccessat);
  return is_fault_at(F_FACCESSAT, path) ? fail(fault_errno)
                                        : real_faccessat(dir, path, mode, flags);
}

// Every command takes one argument at most, an integer or a pointer; it is passed on as it came.
int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  REAL(fcntl);
  return is_fault(F_FCNTL) ? fail(fault_errno) : real_fcntl(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  REAL(fcntl64);
  return is_fault(F_FCNTL) ? fail(fault_errno) : real_fcntl64(fd, command, argument);
}

int flock(int fd, int operation) {
  REAL(flock);
  return is_fault(F_FLOCK) ? fail(fault_errno) : real_flock(fd, operation);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  REAL(flistxattr);
  return is_fault(F_LISTXATTR) ? fail(fault_errno) : real_flistxattr(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  REAL(fgetxattr);
  return is_fault(F_GETXATTR) ? fail(fault_errno) : real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  REAL(fsetxattr);
  return is_fault(F_SETXATTR) ? fail(fault_errno) : real_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
  REAL(fremovexattr);
  return is_fault(F_REMOVEXATTR) ? fail(fault_errno) : real_fremovexattr(fd, name);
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
