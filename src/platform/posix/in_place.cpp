#include "platform/posix/in_place.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <csignal>

#include "platform/in_place_copy.hpp"
#include "platform/posix/support.hpp"

namespace zarvo::platform::posix {
namespace {

// An open file as copy_in_place uses it.
template <class Interface>
class OpenFile : public Interface {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}

  void rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) refuse_write();
    length_ = 0;
  }
  std::size_t read(std::span<std::byte> buffer) override {
    const ssize_t got = retrying([&] { return ::read(fd_, buffer.data(), buffer.size()); });
    if (got < 0) refuse_write();
    return static_cast<std::size_t>(got);
  }
  void write(std::span<const std::byte> bytes) override {
    write_all(fd_, bytes);
    length_ += static_cast<off_t>(bytes.size());
  }
  void cut_here() override {
    if (retrying([&] { return ::ftruncate(fd_, length_); }) != 0) refuse_write();
  }
  void sync() override { sync_file(fd_); }

 protected:
  int fd_;
  off_t length_ = 0;
};

// The NC file. A write clears its file capabilities, and, by anyone who may not set them, its
// set-user-ID and set-group-ID bits: they are put back before the sync, as far as we may.
class Target final : public OpenFile<CopyFile> {
 public:
  Target(int fd, mode_t mode) : OpenFile(fd), mode_(mode & 07777) {
    const ssize_t size = ::fgetxattr(fd, kCapabilities, capabilities_, sizeof capabilities_);
    capabilities_size_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  }

  void sync() override {
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && (status.st_mode & 07777) != mode_) ::fchmod(fd_, mode_);
    if (capabilities_size_ > 0)
      ::fsetxattr(fd_, kCapabilities, capabilities_, capabilities_size_, 0);
    OpenFile::sync();
  }

 private:
  static constexpr const char* kCapabilities = "security.capability";
  mode_t mode_;
  char capabilities_[64];  // larger than any form of the attribute
  std::size_t capabilities_size_ = 0;
};

// The backup: a nameless file (a ".tmp" one where the file system has none) until it holds the
// whole old content on disk; then it is named ".bak".
class Backup final : public OpenFile<BackupFile> {
 public:
  Backup(Descriptor file, int folder, Descriptor own_folder, std::string_view file_name,
         const OwnName& temporary_name)
      : OpenFile(file.get()),
        file_(std::move(file)),
        folder_(folder),
        own_folder_(std::move(own_folder)),
        file_name_(file_name),
        temporary_name_(temporary_name) {}

  // Its name must survive a power cut too.
  void seal() override {
    if (!link_under_own_name(fd_, folder_, file_name_, ".bak", name_)) refuse_write();
    remove_name(temporary_name_);
    if (!sync_directory(folder_)) refuse_write();
  }
  void remove() noexcept override {
    remove_name(temporary_name_);
    remove_name(name_);
  }

 private:
  void remove_name(OwnName& name) noexcept {
    if (!name.empty()) ::unlinkat(folder_, name.c_str(), 0);
    name.clear();
  }

  Descriptor file_;
  int folder_;
  Descriptor own_folder_;  // when the backup is not beside the file
  std::string_view file_name_;
  OwnName temporary_name_;
  OwnName name_;
};

Backup create_backup(int directory, std::string_view file_name, std::string_view full_path) {
  OwnName name;
  Descriptor file(create_temporary(directory, file_name, name));
  if (file) return Backup(std::move(file), directory, Descriptor(), file_name, name);
  if (is_refusal(errno)) {
    Descriptor scratch(
        retrying([] { return ::open(scratch_directory(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    const int folder = scratch.get();
    if (scratch) file.reset(create_temporary(folder, file_name, name));
    if (file) return Backup(std::move(file), folder, std::move(scratch), file_name, name);
  }
  refuse(EFCreateError, "Cannot create", full_path, errno);
}

// Holds off, while it exists, the signals that ask a process to end. Only the calling thread's
// mask changes: the program runs on it alone by now.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
      sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

void copy_into(int new_content, int target, int directory, std::string_view file_name, mode_t mode,
               std::string_view full_path) {
  const HeldSignals held;
  Backup backup = create_backup(directory, file_name, full_path);
  OpenFile<CopyFile> source(new_content);
  Target file(target, mode);
  copy_in_place(source, file, backup);
}

}  // namespace zarvo::platform::posix
