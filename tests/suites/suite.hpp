// What the crash, fault and hostile-input suites share: running zarvo as a child process with
// a deadline (and, for the kill suite, killing it), files on a fast file system, generated NC
// programs, and the checks that every run must pass.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/model.hpp"

namespace zarvo::suite {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "suite error: %s\n", why.c_str());
  std::exit(2);
}

inline std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat status {};
  ::fstat(fd, &status);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot write " + path.string());
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put <= 0) die("cannot write " + path.string());
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  ::close(fd);
}

// True when the file at `path` holds exactly `bytes` (compared through a mapping, so that a
// large file costs no copy).
inline bool file_equals(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool same = ::fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) == bytes.size();
  if (same && !bytes.empty()) {
    void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    same = mapped != MAP_FAILED && std::memcmp(mapped, bytes.data(), bytes.size()) == 0;
    if (mapped != MAP_FAILED) ::munmap(mapped, bytes.size());
  }
  ::close(fd);
  return same;
}

inline std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// A directory of its own on a fast file system (/dev/shm, a tmpfs, where there is one), open
// to every user, removed with everything in it at the end.
class WorkDirectory {
 public:
  explicit WorkDirectory(const std::string& name) {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / ("zarvo-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a work directory");
    path_ = pattern;
    fs::permissions(path_, fs::perms::all);
  }
  ~WorkDirectory() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
        fs::permissions(entry.path(), fs::perms::all, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------

struct Launch {
  std::vector<std::string> arguments;      // the program, then its arguments
  std::vector<std::string> environment;    // NAME=value, added to ours
  fs::path directory;                      // the working directory
  fs::path output;                         // where standard output and error go
  bool as_nobody = false;                  // run as user and group 65534 (when we are root)
  rlim_t file_size_limit = RLIM_INFINITY;  // ulimit -f, in bytes
  bool error_to_closed_pipe = false;       // standard error a pipe that nobody reads
};

struct Outcome {
  bool timed_out = false;
  bool exited = false;
  int status = -1;           // exit status when exited, else the signal
  long peak_memory_kib = 0;  // as wait4 tells it: with the pages the child had from the suite
  double seconds = 0;
  std::string error_output;  // standard output and error together: a quiet run has none
};

class Child {
 public:
  explicit Child(const Launch& launch) : launch_(launch) {
    const int output =
        ::open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) die("cannot open " + launch.output.string());
    std::vector<char*> argv;
    for (const std::string& argument : launch.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int error_pipe[2] = {-1, -1};
    if (launch.error_to_closed_pipe && ::pipe2(error_pipe, O_CLOEXEC) != 0) die("cannot pipe");
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) die("cannot fork");
    if (pid_ == 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(launch.error_to_closed_pipe ? error_pipe[1] : output, STDERR_FILENO);
      const rlimit file_size{launch.file_size_limit, launch.file_size_limit};
      if (launch.file_size_limit != RLIM_INFINITY) ::setrlimit(RLIMIT_FSIZE, &file_size);
      const int nothing = ::open("/dev/null", O_RDONLY);
      ::dup2(nothing, STDIN_FILENO);
      for (const std::string& setting : launch.environment)
        ::putenv(const_cast<char*>(setting.c_str()));
      if (::chdir(launch.directory.c_str()) != 0) ::_exit(126);
      if (launch.as_nobody && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output);
    // Closed before the child may write: its writes to standard error fail with EPIPE.
    if (launch.error_to_closed_pipe) {
      ::close(error_pipe[0]);
      ::close(error_pipe[1]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Outcome ignored;
      reap(0, ignored);
    }
  }

  pid_t pid() const { return pid_; }
  void kill() { send(SIGKILL); }
  void send(int signal) { ::kill(pid_, signal); }

  // Waits until the child stops itself (the fault shim's pause); false when it ended first, or
  // did not stop before the deadline. resume() lets it go on.
  bool wait_stopped(std::chrono::milliseconds deadline) {
    const auto give_up = Clock::now() + deadline;
    while (Clock::now() < give_up) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid == pid_) {
        if (info.si_code != CLD_STOPPED) return false;  // ended: wait() tells how
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  void resume() { send(SIGCONT); }

  // Waits for the end, killing the child at the deadline.
  Outcome wait(std::chrono::milliseconds deadline) {
    Outcome outcome;
    const auto give_up = started_ + deadline;
    while (!reap(WNOHANG, outcome)) {
      if (Clock::now() >= give_up) {
        ::kill(pid_, SIGKILL);
        reap(0, outcome);
        outcome.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    outcome.error_output = read_file(launch_.output);
    return outcome;
  }

 private:
  bool reap(int options, Outcome& outcome) {
    int raw = 0;
    struct rusage usage {};
    const pid_t got = ::wait4(pid_, &raw, options, &usage);
    if (got != pid_) return false;
    reaped_ = true;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    outcome.exited = WIFEXITED(raw);
    outcome.status = outcome.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
    outcome.peak_memory_kib = usage.ru_maxrss;
    return true;
  }

  const Launch& launch_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
};

inline Outcome run(const Launch& launch,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  Child child(launch);
  return child.wait(deadline);
}

// ---------------------------------------------------------------------------------------------

// A failure report as the top-level handler writes it: "Application Error", then
// "Exception <class> in module <module> at <8 hex digits>.", then the message; nothing else.
// Returns the class name, or "" when the text is no such report.
inline std::string reported_class(const std::string& text) {
  std::istringstream in(text);
  std::string caption, head, message, extra;
  if (!std::getline(in, caption) || !std::getline(in, head) || !std::getline(in, message) ||
      std::getline(in, extra) || caption != "Application Error" || message.empty()) {
    return "";
  }
  constexpr std::string_view kStart = "Exception ";
  const std::size_t module = head.find(" in module ");
  const std::size_t at = head.rfind(" at ");
  if (!head.starts_with(kStart) || module == std::string::npos || at == std::string::npos ||
      at < module) {
    return "";
  }
  const std::string address = head.substr(at + 4);
  if (address.size() != 9 || address.back() != '.' ||
      address.find_first_not_of("0123456789ABCDEF") != 8) {
    return "";
  }
  return head.substr(kStart.size(), module - kStart.size());
}

// A deterministic NC program of about `size` bytes: mostly plain motion blocks, with the lines
// that the rules change (M03, PPTABLE, comments) and every kind of line break among them.
inline std::string generate_program(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text = "%\nO1001 (GENERATED PART)\n";
  text.reserve(size + 128);
  char line[128];
  for (unsigned block = 10; text.size() < size; block += 10) {
    const unsigned kind = random() % 64;
    const double x = static_cast<int>(random() % 200000) / 1000.0 - 100;
    const double y = static_cast<int>(random() % 200000) / 1000.0 - 100;
    int length = 0;
    if (kind == 0) {
      length = std::snprintf(line, sizeof line, "N%u G00 X%.3f Y%.3f S%u M03", block, x, y,
                             1000 + static_cast<unsigned>(random() % 9000));
    } else if (kind == 1) {
      length = std::snprintf(line, sizeof line, "N%u PPTABLE", block);
    } else if (kind == 2) {
      length =
          std::snprintf(line, sizeof line, "N%u T%u M06 (  TOOL %u  ) ", block,
                        static_cast<unsigned>(random() % 20), static_cast<unsigned>(random() % 20));
    } else {
      length = std::snprintf(line, sizeof line, "N%u G01 X%.3f Y%.3f F%u", block, x, y,
                             100 + static_cast<unsigned>(random() % 900));
    }
    text.append(line, static_cast<std::size_t>(length));
    const unsigned end = random() % 16;
    text += end == 0 ? "\r" : end < 4 ? "\r\n" : "\n";
  }
  return text;
}

// The plain model's rewrite of a large 8-bit program, piece by piece: the model inserts lines
// into one list, which takes quadratic time on a file of millions of lines. Pieces end after
// an LF, so no line and no CR LF is cut; the text must have no mark and no NUL.
inline std::string model_rewrite(std::string_view program) {
  constexpr std::size_t kPiece = 1 << 16;
  std::string expected;
  for (std::size_t from = 0; from < program.size();) {
    const std::size_t lf = program.find('\n', std::min(program.size(), from + kPiece));
    const std::size_t cut = lf == std::string_view::npos ? program.size() : lf + 1;
    const std::optional<std::string> piece = model::rewrite_file(program.substr(from, cut - from));
    if (!piece) die("the program holds a NUL");
    expected += *piece;
    from = cut;
  }
  return expected;
}

}  // namespace zarvo::suite
