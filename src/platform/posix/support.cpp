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
  constexpr decltype(file_system.f_type) kPseudo[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,
      TRACEFS_MAGIC,    SECURITYFS_MAGIC,   SELINUX_MAGIC,
      SMACK_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
      BPF_FS_MAGIC,     EFIVARFS_MAGIC,     PSTOREFS_MAGIC,
      BINFMTFS_MAGIC,   NSFS_MAGIC,         0x62656570 /* configfs */,
      0x65735543 /* fusectl */};
  return std::find(std::begin(kPseudo), std::end(kPseudo), file_system.f_type) != std::end(kPseudo);
}

void OwnName::set(unsigned number, const char* suffix) {
  std::snprintf(text_, sizeof text_, ".zarvo-%ld-%u%s", static_cast<long>(::getpid()), number,
                suffix);
}

int create_own_file(int directory, const char* suffix, OwnName& name) {
  int fd = -1;
  create_under_own_name(suffix, name, [&](const char* candidate) {
    fd = retrying([&] {
      return ::openat(directory, candidate,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    });
    return fd >= 0;
  });
  return fd;
}

const char* scratch_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

bool sync_directory(int directory) {
  return retrying([&] { return ::fsync(directory); }) == 0 || errno == EBADF || errno == EINVAL;
}

}  // namespace zarvo::platform::posix
