#include "platform/posix/support.hpp"

#include <fcntl.h>
#include <linux/magic.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvo::platform::posix {

std::string system_text(int error) {
  std::string text = std::strerror(error);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

void refuse(ErrorClass error_class, std::string_view what, std::string_view full_path, int error) {
  raise(error_class, file_error_message(what, full_path, system_text(error)));
}

void refuse_write() {
  raise(EWriteError, std::string(kWriteErrorMessage));
}

void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) refuse_write();
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void sync_file(int fd) {
  if (retrying([&] { return ::fsync(fd); }) != 0) refuse_write();
}

bool is_pseudo_file_system(const struct statfs& file_system) {
  constexpr decltype(file_system.f_type) kPseudo[] = {PROC_SUPER_MAGIC,
                                                      SYSFS_MAGIC,
                                                      DEBUGFS_MAGIC,
                                                      TRACEFS_MAGIC,
                                                      SECURITYFS_MAGIC,
                                                      SELINUX_MAGIC,
                                                      SMACK_MAGIC,
                                                      CGROUP_SUPER_MAGIC,
                                                      CGROUP2_SUPER_MAGIC,
                                                      BPF_FS_MAGIC,
                                                      EFIVARFS_MAGIC,
                                                      PSTOREFS_MAGIC,
                                                      BINFMTFS_MAGIC,
                                                      NSFS_MAGIC,
                                                      0x19800202 /* mqueue */,
                                                      0x62656570 /* configfs */,
                                                      0x65735543 /* fusectl */};
  return std::find(std::begin(kPseudo), std::end(kPseudo), file_system.f_type) != std::end(kPseudo);
}

void OwnName::set(std::string_view file_name, unsigned number, const char* suffix) {
  constexpr std::size_t kNameStart = 64;
  std::size_t length = std::min(file_name.size(), kNameStart);
  // A character is kept whole or left out.
  while (length < file_name.size() && length > 0 &&
         (static_cast<unsigned char>(file_name[length]) & 0xC0) == 0x80) {
    --length;
  }
  std::snprintf(text_, sizeof text_, ".%.*s.zarvo-%ld-%u%s", static_cast<int>(length),
                file_name.data(), static_cast<long>(::getpid()), number, suffix);
}

namespace {

// Calls `create` with our own names for `file_name`, numbered in turn, while it fails because
// the name is taken (names left by a killed run may hold a backup: they are skipped, not
// reused). True, the name in `name`, once `create` made something of that name; false, with
// errno set, when it failed otherwise.
template <class Create>
bool create_under_own_name(std::string_view file_name, const char* suffix, OwnName& name,
                           Create create) {
  constexpr unsigned kTries = 100;
  for (unsigned number = 0; number < kTries; ++number) {
    OwnName candidate;
    candidate.set(file_name, number, suffix);
    if (create(candidate.c_str())) {
      name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Creates a new file of ours (mode 0600) for `file_name` in `directory` under the first free
// name with `suffix`, held in `name`. -1, with errno set, when the directory refuses it.
int create_own_file(int directory, std::string_view file_name, const char* suffix, OwnName& name) {
  int fd = -1;
  create_under_own_name(file_name, suffix, name, [&](const char* candidate) {
    fd = retrying([&] {
      return ::openat(directory, candidate,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    });
    return fd >= 0;
  });
  return fd;
}

}  // namespace

int create_temporary(int directory, std::string_view file_name, OwnName& name) {
  const int fd = retrying(
      [&] { return ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR); });
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return create_own_file(directory, file_name, ".tmp", name);
}

bool link_under_own_name(int fd, int directory, std::string_view file_name, const char* suffix,
                         OwnName& name) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return create_under_own_name(file_name, suffix, name, [&](const char* candidate) {
    if (retrying([&] {
          return ::linkat(AT_FDCWD, link.c_str(), directory, candidate, AT_SYMLINK_FOLLOW);
        }) == 0) {
      return true;
    }
    // Without /proc, the privileged way.
    return errno == ENOENT &&
           retrying([&] { return ::linkat(fd, "", directory, candidate, AT_EMPTY_PATH); }) == 0;
  });
}

const char* scratch_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

bool sync_directory(int directory) {
  return retrying([&] { return ::fsync(directory); }) == 0 || errno == EBADF || errno == EINVAL;
}

}  // namespace zarvo::platform::posix
