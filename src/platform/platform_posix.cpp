// The platform on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error/error.hpp"
#include "platform/platform.hpp"

namespace zarvo::platform {
namespace {

// The system's text for an error code, without trailing blanks and full stops.
std::string system_text(int error) {
  std::string text = std::strerror(error);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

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
bool close_descriptor(int fd) {
  return ::close(fd) == 0 || errno == EINTR;
}

[[noreturn]] void refuse_create(const std::filesystem::path& path, int error) {
  raise(EFCreateError,
        file_error_message("Cannot create", full_path_name(path), system_text(error)));
}

void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) raise(EWriteError, std::string(kWriteErrorMessage));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void sync_file(int fd) {
  if (retrying([&] { return ::fsync(fd); }) != 0)
    raise(EWriteError, std::string(kWriteErrorMessage));
}

void close_file(int fd) {
  if (!close_descriptor(fd)) raise(EWriteError, std::string(kWriteErrorMessage));
}

// A new, nameless file in `directory` (a named one where the file system has no O_TMPFILE;
// `named_path` then holds its full path). -1, with errno set, when the directory refuses it.
// Nothing that can fail comes between the creation and the path handed back, so that the
// caller always knows what to remove.
int create_temporary(const std::string& directory, const std::string& base_name,
                     std::string& named_path) {
  const int fd = retrying(
      [&] { return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR); });
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = directory + "/." + base_name + ".zarvo-XXXXXX";
  const int named = retrying([&] { return ::mkostemp(pattern.data(), O_CLOEXEC); });
  if (named >= 0) named_path.swap(pattern);
  return named;
}

// A nameless file in `directory` for content on its way; -1, with errno set, when refused.
int create_scratch(const std::string& directory, const std::string& base_name) {
  std::string named_path;
  const int fd = create_temporary(directory, base_name, named_path);
  if (!named_path.empty()) ::unlink(named_path.c_str());
  return fd;
}

// Closes the descriptor it holds when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close_descriptor(fd);
  }
};

// Copies all of `from` over `to`, both from their start, and cuts `to` to the length copied.
void copy_whole(int from, int to, std::span<std::byte> block) {
  if (::lseek(from, 0, SEEK_SET) != 0 || ::lseek(to, 0, SEEK_SET) != 0)
    raise(EWriteError, std::string(kWriteErrorMessage));
  off_t length = 0;
  for (;;) {
    const ssize_t got = retrying([&] { return ::read(from, block.data(), block.size()); });
    if (got < 0) raise(EWriteError, std::string(kWriteErrorMessage));
    if (got == 0) break;
    write_all(to, block.first(static_cast<std::size_t>(got)));
    length += got;
  }
  if (retrying([&] { return ::ftruncate(to, length); }) != 0)
    raise(EWriteError, std::string(kWriteErrorMessage));
}

bool is_refusal(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

constexpr const char* kScratchDirectory = "/tmp";

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

std::filesystem::path first_argument(int argc, char** argv) {
  return argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path();
}

bool file_exists(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return S_ISREG(status.st_mode);
  // Nothing there, or nothing that may be seen: no file. Any other failure (an I/O error, no
  // memory) says nothing of the file, which must not then be skipped as if missing: the open
  // will tell.
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP &&
         errno != EACCES;
}

// Text without a mark is taken byte for byte, whatever the locale.
AnsiCodePage ansi_code_page() {
  return {};
}

std::string full_path_name(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? std::string() : full.lexically_normal().string();
}

// ---------------------------------------------------------------------------------------------

struct InputFile::Handle {
  std::filesystem::path path;
  std::string full_path;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t total_read = 0;

  ~Handle() {
    if (fd >= 0) close_descriptor(fd);
  }
};

InputFile::InputFile(const std::filesystem::path& path)
    : handle_(new Handle{path, full_path_name(path)}) {
  // O_NONBLOCK: should the file have been swapped for a FIFO since the existence test, the
  // open must not wait for a writer.
  handle_->fd =
      retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (handle_->fd < 0) {
    raise(EFOpenError, file_error_message("Cannot open", handle_->full_path, system_text(errno)));
  }
  struct stat status {};
  if (::fstat(handle_->fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    raise(EFOpenError,
          file_error_message("Cannot open", handle_->full_path, "It is no regular file"));
  }
  handle_->size = static_cast<std::uint64_t>(status.st_size);
  ::posix_fadvise(handle_->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(std::span<std::byte> buffer) {
  constexpr std::size_t kLargestRequest = std::size_t{1} << 30;
  Handle& file = *handle_;
  const std::size_t wanted = std::min(buffer.size(), kLargestRequest);
  const ssize_t got = retrying([&] { return ::read(file.fd, buffer.data(), wanted); });
  if (got < 0) {
    raise(EReadError, file_error_message("Cannot read", file.full_path, system_text(errno)));
  }
  file.total_read += static_cast<std::uint64_t>(got);
  // A file cut short under our feet must not be saved cut short.
  if (got == 0 && !buffer.empty() && file.total_read < file.size) {
    raise(EReadError, file_error_message("Cannot read", file.full_path,
                                         "It ended after " + std::to_string(file.total_read) +
                                             " of its " + std::to_string(file.size) + " bytes"));
  }
  return static_cast<std::size_t>(got);
}

std::uint64_t InputFile::size() const {
  return handle_->size;
}

const std::string& InputFile::full_path() const {
  return handle_->full_path;
}

// ---------------------------------------------------------------------------------------------

struct Replacement::State {
  std::filesystem::path path;  // as given, for messages
  std::string target;          // the file itself, links resolved
  std::string directory;
  std::string name;
  struct stat original {};
  int fd = -1;
  // The full path of the temporary file while it has a name in the directory, ready for the
  // clean-up, which must not allocate.
  std::string temporary_path;
  // Write the new content over the old instead of renaming it into place.
  bool in_place = false;

  ~State() {
    if (fd >= 0) close_descriptor(fd);
    if (!temporary_path.empty()) ::unlink(temporary_path.c_str());
  }

  void open_temporary() {
    fd = create_temporary(directory, name, temporary_path);
    if (fd < 0 && !is_refusal(errno)) refuse_create(path, errno);
    // Other hard links would keep the old content after a rename, and a directory that takes no
    // new file leaves nothing to rename: then the new content is prepared first (beside the
    // file where possible, else in /tmp) and copied over the old.
    in_place = fd < 0 || original.st_nlink > 1;
    if (fd >= 0) return;
    fd = create_scratch(kScratchDirectory, "zarvo");
    if (fd < 0) refuse_create(path, errno);
  }

  // Group, then mode, then owner, as far as the system permits; the mode must hold.
  void copy_identity() {
    (void)::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
    if (::fchmod(fd, original.st_mode & 07777) != 0) refuse_create(path, errno);
    (void)::fchown(fd, original.st_uid, static_cast<gid_t>(-1));
  }

  void give_name() {
    if (!temporary_path.empty()) return;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned attempt = 0;; ++attempt) {
      std::string full = directory + "/." + name + ".zarvo-" + std::to_string(::getpid()) + "-" +
                         std::to_string(attempt);
      int linked = retrying([&] {
        return ::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, full.c_str(), AT_SYMLINK_FOLLOW);
      });
      if (linked != 0 && errno != EEXIST) {
        linked = retrying([&] { return ::linkat(fd, "", AT_FDCWD, full.c_str(), AT_EMPTY_PATH); });
      }
      if (linked == 0) {
        temporary_path.swap(full);
        return;
      }
      if (errno != EEXIST) refuse_create(path, errno);
    }
  }

  void replace_target() {
    sync_file(fd);
    give_name();
    const int closing = fd;
    fd = -1;
    close_file(closing);
    if (retrying([&] { return ::rename(temporary_path.c_str(), target.c_str()); }) != 0) {
      refuse_create(path, errno);
    }
    temporary_path.clear();
    // The new content is in place; a directory that cannot be synced changes nothing of that.
    const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd >= 0) {
      (void)::fsync(directory_fd);
      close_descriptor(directory_fd);
    }
  }

  // The old content is set aside first, beside the file where possible, so that a failure
  // part-way through the copy can put it back: the file is never left half-written by a
  // failure, only by a crash.
  void copy_into_target() {
    const Descriptor target_fd{
        retrying([&] { return ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); })};
    if (target_fd.fd < 0) refuse_create(path, errno);
    Descriptor old_content{create_scratch(directory, name)};
    if (old_content.fd < 0 && is_refusal(errno))
      old_content.fd = create_scratch(kScratchDirectory, "zarvo");
    if (old_content.fd < 0) refuse_create(path, errno);
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const std::unique_ptr<std::byte[]> block(new std::byte[kBlock]);
    copy_whole(target_fd.fd, old_content.fd, std::span(block.get(), kBlock));
    try {
      copy_whole(fd, target_fd.fd, std::span(block.get(), kBlock));
      sync_file(target_fd.fd);
    } catch (...) {
      try {
        copy_whole(old_content.fd, target_fd.fd, std::span(block.get(), kBlock));
        sync_file(target_fd.fd);
      } catch (...) {
        // Nothing more can be done; the first failure is the one to report.
      }
      throw;
    }
    // The new content is on disk since the sync: a failing close cannot undo that.
  }
};

Replacement::Replacement(InputFile& file) : state_(std::make_unique<State>()) {
  State& state = *state_;
  const std::filesystem::path& path = file.handle_->path;
  state.path = path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) refuse_create(path, errno);
  state.target = resolved;
  std::free(resolved);
  const std::size_t slash = state.target.rfind('/');
  state.directory = slash == 0 ? "/" : state.target.substr(0, slash);
  state.name = state.target.substr(slash + 1);

  if (::stat(state.target.c_str(), &state.original) != 0) refuse_create(path, errno);
  // No write permission bit at all is the read-only attribute of this platform: refused even
  // for root, who could write the file anyway.
  if ((state.original.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) refuse_create(path, EACCES);
  const int probe = retrying(
      [&] { return ::open(state.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (probe < 0) refuse_create(path, errno);
  close_descriptor(probe);

  state.open_temporary();
  if (!state.in_place) state.copy_identity();
}

Replacement::~Replacement() = default;

void Replacement::write(std::span<const std::byte> bytes) {
  write_all(state_->fd, bytes);
}

void Replacement::commit() {
  if (state_->in_place) {
    state_->copy_into_target();
  } else {
    state_->replace_target();
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string_view after_last_slash(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view program_file_name() {
  static char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return "zarvo";
  return after_last_slash(std::string_view(buffer, static_cast<std::size_t>(length)));
}

struct ModuleSearch {
  std::uintptr_t address;
  bool found = false;
  std::uintptr_t base = 0;
  const char* name = nullptr;
};

int find_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<ModuleSearch*>(data);
  std::uintptr_t lowest = UINTPTR_MAX;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    lowest = std::min(lowest, start);
    holds = holds || (search.address >= start && search.address < start + segment.p_memsz);
  }
  if (!holds) return 0;
  search.found = true;
  search.base = lowest & ~std::uintptr_t{0xFFF};
  search.name = info->dlpi_name;
  return 1;
}

}  // namespace

CodeLocation locate_code(const void* address) {
  ModuleSearch search{reinterpret_cast<std::uintptr_t>(address)};
  if (address != nullptr) ::dl_iterate_phdr(find_module, &search);
  if (!search.found) {
    const std::uintptr_t offset = search.address == 0 ? 0 : search.address - 0x1000;
    return {program_file_name(), offset};
  }
  const bool is_program = search.name == nullptr || *search.name == '\0';
  return {is_program ? program_file_name() : after_last_slash(search.name),
          search.address - search.base};
}

void show_failure_report(std::string_view caption, std::string_view text) {
  const auto put = [](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t written =
          retrying([&] { return ::write(STDERR_FILENO, piece.data(), piece.size()); });
      if (written <= 0) return;
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
  };
  put(caption);
  put("\n");
  // The text's CR LF line ends become LF, as on every terminal here.
  for (std::size_t cr; (cr = text.find("\r\n")) != std::string_view::npos;
       text.remove_prefix(cr + 1)) {
    put(text.substr(0, cr));
  }
  put(text);
  // A report cut at its limit has lost its last line break; the terminal still gets one.
  if (!text.ends_with('\n')) put("\n");
}

}  // namespace zarvo::platform
