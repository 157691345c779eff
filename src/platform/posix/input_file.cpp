// The NC file opened for reading on POSIX systems. The path is resolved once; its folder is
// opened without following links, the file relative to it, and from then on the save concerns
// only that file. The open takes a lock that is not waited for, so that two runs on one file
// never interleave.
#include "platform/posix/input_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zarvo::platform {
namespace {

using posix::Descriptor;
using posix::retrying;

constexpr std::string_view kInUse = "It is in use by another process";
constexpr std::string_view kReplaced = "It was replaced by another file meanwhile";

[[noreturn]] void refuse_open(const std::string& full_path, int error) {
  posix::refuse(EFOpenError, "Cannot open", full_path, error);
}

// The path with every link and every "." and ".." resolved.
std::string resolved_path(const std::filesystem::path& path, const std::string& full_path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) refuse_open(full_path, errno);
  return resolved.get();
}

// The folder of a resolved path, opened one name at a time without following links: should a
// part of the path have been swapped for a link since it was resolved, the open fails instead
// of leading elsewhere. Opened for reading where permitted, so that it can be synced.
Descriptor open_folder(std::string_view folder, const std::string& full_path) {
  Descriptor current(retrying([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!current) refuse_open(full_path, errno);
  while (!folder.empty()) {
    const std::size_t slash = std::min(folder.find('/', 1), folder.size());
    const std::string name(folder.substr(1, slash - 1));
    folder.remove_prefix(slash);
    const int next = retrying([&] {
      return ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (next < 0) refuse_open(full_path, errno);
    current.reset(next);
  }
  Descriptor readable(
      retrying([&] { return ::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  return readable ? std::move(readable) : std::move(current);
}

bool is_pseudo_file(int fd) {
  struct statfs file_system {};
  return ::fstatfs(fd, &file_system) == 0 && posix::is_pseudo_file_system(file_system);
}

}  // namespace

void InputFile::Handle::refuse_if_written_elsewhere() const {
  const auto refuse_in_use = [this] {
    raise(EFOpenError, file_error_message("Cannot open", full_path, kInUse));
  };
  // No read lease can be had on a file that any process holds open for writing. It is given
  // back at once: held, it would make a writer wait for us.
  if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    refuse_in_use();
  }
  // One that wrote the file since the open and has closed it again changed its status time,
  // which nothing of ours changes: its program must not be replaced by our rewrite of the old.
  struct stat now {};
  if (::fstat(file.get(), &now) != 0) posix::refuse(EFOpenError, "Cannot open", full_path, errno);
  if (now.st_ctim.tv_sec != opened.st_ctim.tv_sec || now.st_ctim.tv_nsec != opened.st_ctim.tv_nsec)
    refuse_in_use();
}

void InputFile::Handle::refuse_as_replaced(ErrorClass error_class, std::string_view what) const {
  raise(error_class, file_error_message(what, full_path, kReplaced));
}

void InputFile::Handle::refuse_unless_opened(const struct stat& status, ErrorClass error_class,
                                             std::string_view what) const {
  if (!posix::same_file(status, opened)) refuse_as_replaced(error_class, what);
}

void InputFile::Handle::refuse_unless_named(ErrorClass error_class, std::string_view what) const {
  struct stat named {};
  if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    posix::refuse(error_class, what, full_path, errno);
  refuse_unless_opened(named, error_class, what);
}

InputFile::InputFile(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()) {
  Handle& input = *handle_;
  input.full_path = full_path_name(path);
  const std::string resolved = resolved_path(path, input.full_path);
  const std::size_t slash = resolved.rfind('/');
  input.directory = open_folder(std::string_view(resolved).substr(0, slash), input.full_path);
  input.name = resolved.substr(slash + 1);
  // O_NOFOLLOW and O_NONBLOCK: should the name have been swapped for a link or a FIFO since it
  // was resolved, the open must neither lead elsewhere nor wait for a writer.
  input.file.reset(retrying([&] {
    return ::openat(input.directory.get(), input.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!input.file) refuse_open(input.full_path, errno);
  if (::fstat(input.file.get(), &input.opened) != 0 || !S_ISREG(input.opened.st_mode) ||
      is_pseudo_file(input.file.get())) {
    raise(EFOpenError, file_error_message("Cannot open", input.full_path, "It is no regular file"));
  }
  // Another run of ours holds this lock until it ends.
  if (retrying([&] { return ::flock(input.file.get(), LOCK_EX | LOCK_NB); }) != 0 &&
      errno == EWOULDBLOCK) {
    raise(EFOpenError, file_error_message("Cannot open", input.full_path, kInUse));
  }
  input.refuse_if_written_elsewhere();
  // A run that ended meanwhile may have put a new file in its place.
  input.refuse_unless_named(EFOpenError, "Cannot open");
  ::posix_fadvise(input.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(std::span<std::byte> buffer) {
  constexpr std::size_t kLargestRequest = std::size_t{1} << 30;
  Handle& input = *handle_;
  const std::size_t wanted = std::min(buffer.size(), kLargestRequest);
  const ssize_t got = retrying([&] { return ::read(input.file.get(), buffer.data(), wanted); });
  if (got < 0) posix::refuse(EReadError, "Cannot read", input.full_path, errno);
  input.total_read += static_cast<std::uint64_t>(got);
  // A file cut short under our feet must not be saved cut short.
  if (got == 0 && !buffer.empty() && input.total_read < size()) {
    raise(EReadError, file_error_message("Cannot read", input.full_path,
                                         "It ended after " + std::to_string(input.total_read) +
                                             " of its " + std::to_string(size()) + " bytes"));
  }
  return static_cast<std::size_t>(got);
}

std::uint64_t InputFile::size() const {
  return static_cast<std::uint64_t>(handle_->opened.st_size);
}

const std::string& InputFile::full_path() const {
  return handle_->full_path;
}

}  // namespace zarvo::platform
