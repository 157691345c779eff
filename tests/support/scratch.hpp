// Temporary directories and files for tests that run the program on real files, and a way to
// run it (as an unprivileged user where a permission must be denied, also when we are root).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace zarvo::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Quotes a word for /bin/sh.
inline std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool running_as_root() {
  return ::geteuid() == 0;
}

// The user that permission tests run as: nobody when we are root, otherwise ourselves.
inline std::string as_unprivileged(const std::string& command) {
  if (!running_as_root()) return command;
  return "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
}

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A directory of its own, open to every user (permission tests run as nobody), removed with
// everything in it at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "zarvo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    fs::permissions(path_, fs::perms::all);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    make_removable(path_);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

  // Names in the directory, to tell that no temporary file is left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(path_))
      found.insert(entry.path().filename());
    return found;
  }

  // Runs a shell command line in this directory with standard output and error captured.
  ProgramRun shell(const std::string& command) const {
    const fs::path out = path_.parent_path() / (path_.filename().string() + ".out");
    const fs::path err = path_.parent_path() / (path_.filename().string() + ".err");
    const std::string line = "cd " + shell_quoted(path_.string()) + " && " + command + " >" +
                             shell_quoted(out.string()) + " 2>" + shell_quoted(err.string());
    const int raw = std::system(line.c_str());
    ProgramRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = read_file(out);
    run.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return run;
  }

 private:
  static void make_removable(const fs::path& directory) {
    std::error_code ignored;
    ::chmod(directory.c_str(), 0777);
    for (const auto& entry : fs::recursive_directory_iterator(directory, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
        ::chmod(entry.path().c_str(), 0777);
    }
  }

  fs::path path_;
};

}  // namespace zarvo::testing
