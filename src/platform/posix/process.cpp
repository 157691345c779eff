// The process and the paths on Linux and other POSIX systems: signals, the argument, the
// existence test, full paths for messages, the code page.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "platform/platform.hpp"
#include "platform/posix/support.hpp"

namespace zarvo::platform {
namespace {

// For a path that may not be examined although its folder may be read (a folder with read but
// no search permission): whether the folder lists the name, as something else than a folder.
bool listed_in_its_folder(const std::filesystem::path& path) {
  const std::string name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name == name) return entry->d_type != DT_DIR;
  }
  return false;
}

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A process that opens the file for writing while the lease check holds its lease would make
  // the system tell us so with SIGIO, which would end the run.
  std::signal(SIGIO, SIG_IGN);
}

std::filesystem::path first_argument(int argc, char** argv) {
  return argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path();
}

bool file_exists(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    struct statfs file_system {};
    return S_ISREG(status.st_mode) && (::statfs(path.c_str(), &file_system) != 0 ||
                                       !posix::is_pseudo_file_system(file_system));
  }
  if (errno == EACCES) return listed_in_its_folder(path);
  // Nothing there, or nothing that may be seen: no file. Any other failure (an I/O error, no
  // memory) says nothing of the file, which must not then be skipped as if missing: the open
  // will tell.
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP;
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

}  // namespace zarvo::platform
