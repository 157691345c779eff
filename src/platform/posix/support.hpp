// What the POSIX platform's files share: the system's texts for its errors, calls retried when
// a signal interrupts them, an owner for descriptors, and the short names of our own files.
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"

namespace zarvo::platform::posix {

// The system's text for an error code, without trailing blanks and full stops.
std::string system_text(int error);

// Raises `error_class` with "<what> file \"<full path>\". <the system's text>".
[[noreturn]] void refuse(ErrorClass error_class, std::string_view what, std::string_view full_path,
                         int error);

// Calls `call` again while it fails with EINTR.
template <class Call>
auto retrying(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// A close that failed with EINTR has still closed the descriptor on Linux: retrying would
// close somebody else's.
inline bool close_descriptor(int fd) {
  return ::close(fd) == 0 || errno == EINTR;
}

// Owns a descriptor and closes it when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_descriptor(fd_);
    fd_ = fd;
  }
  // Closes it now; false when the system reports a failure.
  bool close() { return close_descriptor(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// Raises EWriteError, for any failure to write the new content or the backup.
[[noreturn]] void refuse_write();

// Every byte, or EWriteError.
void write_all(int fd, std::span<const std::byte> bytes);

// The file's content on disk, or EWriteError.
void sync_file(int fd);

// The same file: device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file system whose files are the kernel's settings and reports (proc, sysfs and the like),
// not stored data: no NC program lives there, and writing one would change the system.
bool is_pseudo_file_system(const struct statfs& file_system);

// The name of a file of our own beside the NC file: ".<start of the file's name>.zarvo-<pid>-<n>"
// and ".tmp" or ".bak". Of a long name only the first 64 bytes (whole characters of UTF-8), so
// that the name is short whatever the file's, and still says whose it is. Held without
// allocating, so that a clean-up can remove it when memory has run out.
class OwnName {
 public:
  const char* c_str() const { return text_; }
  bool empty() const { return text_[0] == '\0'; }
  void clear() { text_[0] = '\0'; }
  void set(std::string_view file_name, unsigned number, const char* suffix);

 private:
  char text_[128] = {};
};

// A new file of ours in `directory`, for content on its way: nameless where the file system
// has such files, else named with ".tmp" (in `name`). -1, with errno set, when the directory
// refuses it.
int create_temporary(int directory, std::string_view file_name, OwnName& name);

// Gives the open file `fd` (nameless, or named already) the first free name of ours with
// `suffix` in `directory`, held in `name`. False, with errno set, when the system refuses.
bool link_under_own_name(int fd, int directory, std::string_view file_name, const char* suffix,
                         OwnName& name);

// A refusal to create a file in a folder (no permission, a read-only file system), as opposed to
// a failure that would also strike anywhere else.
inline bool is_refusal(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// The folder for what cannot be put beside the NC file: $TMPDIR, else /tmp.
const char* scratch_directory();

// A directory that cannot be synced (opened only for lookups, or a file system that does not
// sync directories) is no failure; false for any other failure.
bool sync_directory(int directory);

}  // namespace zarvo::platform::posix
