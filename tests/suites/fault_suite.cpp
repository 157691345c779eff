// Every call that can fail, failing: with the fault shim preloaded, zarvo runs once per call
// site and errno, in each way of saving a file. Every run must either succeed with the exact
// expected output or fail with exit status 1 and the failure report, the NC file unchanged and
// no temporary file left; EINTR and short reads and writes must not be reported at all.
//   fault_suite ZARVO FAULT_SHIM
#include <sys/xattr.h>

#include <cstdio>
#include <map>

#include "suite.hpp"

namespace zarvo::suite {
namespace {

const std::string kName = "part.nc";

// The errnos that each wrapped function is made to fail with; "short" moves half the bytes.
// Left out on purpose: unlink, which zarvo calls only to clean up, where a refusal cannot be
// helped.
const std::map<std::string, std::vector<std::string>> kFaults = {
    {"open", {"EIO", "ENOSPC", "EACCES", "EMFILE", "EINTR"}},
    {"read", {"EIO", "EINTR", "short"}},
    {"write", {"EIO", "ENOSPC", "EDQUOT", "EFBIG", "EINTR", "short"}},
    {"close", {"EIO", "EINTR"}},
    {"fsync", {"EIO", "ENOSPC", "EINTR"}},
    {"rename", {"EIO", "ENOSPC", "EACCES", "EPERM", "EBUSY", "EXDEV", "EINTR"}},
    {"link", {"EIO", "ENOSPC", "EACCES", "EPERM", "EEXIST", "ENOENT", "EINTR"}},
    {"stat", {"EIO", "ENOMEM", "EACCES"}},
    {"fstat", {"EIO", "ENOMEM"}},
    {"fstatat", {"EIO", "ENOMEM", "ENOENT"}},
    {"statfs", {"EIO", "ENOSYS"}},
    {"faccessat", {"EIO", "EACCES", "EROFS"}},
    {"fcntl", {"EAGAIN", "EACCES", "EINVAL"}},
    {"flock", {"EAGAIN", "ENOLCK"}},
    {"listxattr", {"EIO", "ERANGE"}},
    {"getxattr", {"EIO", "ERANGE"}},
    {"setxattr", {"EIO", "EPERM", "ENOTSUP"}},
    {"removexattr", {"EIO", "EPERM"}},
    {"fchmod", {"EIO", "EPERM"}},
    {"fchown", {"EIO", "EPERM"}},
    {"ftruncate", {"EIO", "EFBIG", "EINTR"}},
    {"lseek", {"EOVERFLOW"}},
    {"realpath", {"EIO", "EACCES", "ENOENT"}},
    {"pthread_create", {"EAGAIN"}},
    {"malloc", {"ENOMEM"}},
};

// The extended attribute of the "attributes" scenario, which a new file must carry too.
constexpr const char* kAttribute = "user.zarvo-suite";
constexpr std::string_view kAttributeValue = "CAM 7";

void set_attribute(const fs::path& file) {
  if (::setxattr(file.c_str(), kAttribute, kAttributeValue.data(), kAttributeValue.size(), 0) != 0)
    die("cannot set an extended attribute on " + file.string());
}

bool has_attribute(const fs::path& file) {
  char value[16] = {};
  const ssize_t size = ::getxattr(file.c_str(), kAttribute, value, sizeof value);
  return size >= 0 && std::string_view(value, static_cast<std::size_t>(size)) == kAttributeValue;
}

// Faults that a sound program absorbs: it must succeed through them.
bool must_succeed(const std::string& fault) {
  return fault == "EINTR" || fault == "short";
}

// A way of saving: the file system and the file's situation.
struct Scenario {
  const char* name;
  std::size_t size;                        // of the generated program
  bool named_temporary = false;            // the file system has no unnamed temporary files
  bool hard_link = false;                  // the file has a second name
  bool closed_directory = false;           // its directory takes no new file (run as nobody)
  bool attributes = false;                 // it has extended attributes, copied to a new file
  std::size_t nul_at = std::string::npos;  // a NUL there makes every run fail
};

// Below 4 MiB zarvo works on one thread; above, with workers.
const Scenario kScenarios[] = {
    {.name = "plain", .size = 2500000},
    {.name = "threads", .size = 6500000},
    {.name = "named temporary", .size = 2500000, .named_temporary = true},
    {.name = "hard link", .size = 2500000, .hard_link = true},
    {.name = "closed directory", .size = 2500000, .closed_directory = true},
    {.name = "attributes", .size = 2500000, .attributes = true},
    {.name = "NUL refused", .size = 2500000, .named_temporary = true, .nul_at = 2400000},
};

struct Counts {
  unsigned runs = 0;
  unsigned injected = 0;
  unsigned succeeded = 0;
  unsigned reported = 0;
  unsigned broken = 0;
};

class FaultSuite {
 public:
  FaultSuite(std::string zarvo, std::string shim)
      : zarvo_(std::move(zarvo)), shim_(std::move(shim)) {}

  void run_scenario(const Scenario& scenario) {
    WorkDirectory work("fault");
    const fs::path directory = work / "programs";
    fs::create_directory(directory);
    std::string program = generate_program(scenario.size, 77);
    std::optional<std::string> expected;
    if (scenario.nul_at < program.size()) {
      program[scenario.nul_at] = '\0';
    } else {
      expected = model_rewrite(program);
    }
    write_file(directory / kName, program);
    if (scenario.hard_link) fs::create_hard_link(directory / kName, directory / "other-name.nc");
    const bool as_nobody = scenario.closed_directory;
    if (as_nobody && ::geteuid() == 0 && ::chown((directory / kName).c_str(), 65534, 65534) != 0) {
      die("cannot give the file to nobody");
    }
    if (scenario.closed_directory) {
      fs::permissions(directory,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    const std::set<std::string> names = names_in(directory);
    // Where zarvo puts what cannot be beside the file.
    const fs::path scratch = work / "scratch";
    fs::create_directory(scratch);
    fs::permissions(scratch, fs::perms::all | fs::perms::sticky_bit);

    Launch launch{{zarvo_, kName}, {}, directory, work / "output", as_nobody};
    const auto run_with = [&](const std::string& fault) {
      write_file(directory / kName, program);
      if (scenario.attributes) set_attribute(directory / kName);
      launch.environment = {"LD_PRELOAD=" + shim_, "ZARVO_FAULT_LOG=" + (work / "log").string(),
                            "TMPDIR=" + scratch.string()};
      if (scenario.named_temporary) launch.environment.push_back("ZARVO_FAULT_NO_TMPFILE=1");
      if (!fault.empty()) launch.environment.push_back("ZARVO_FAULT=" + fault);
      fs::remove(work / "log");
      return run(launch, std::chrono::seconds(20));
    };

    // A run without a fault tells how often each function is called.
    const Outcome clean = run_with("");
    const std::map<std::string, unsigned long> calls = read_log(work / "log");
    const bool clean_ok =
        expected ? clean.exited && clean.status == 0 && file_equals(directory / kName, *expected)
                 : clean.exited && clean.status == 1;
    if (!clean_ok)
      die(std::string(scenario.name) +
          ": the run without a fault went wrong: " + clean.error_output);

    Counts total;
    for (const auto& [function, errnos] : kFaults) {
      const auto count = calls.find(function);
      if (count == calls.end()) continue;
      for (const std::string& error : errnos) {
        for (unsigned long call = 1; call <= count->second; ++call) {
          const std::string fault = function + ":" + std::to_string(call) + ":" + error;
          const Outcome outcome = run_with(fault);
          const bool injected = read_log(work / "log").contains("injected");
          std::string problem = judge(outcome, error, expected, program, directory, names, scratch);
          if (problem.empty() && scenario.attributes && outcome.status == 0 &&
              !has_attribute(directory / kName)) {
            problem = "the file lost its attribute";
          }
          for (Counts* tally : {&by_function_[function], &by_errno_[error], &total, &overall_}) {
            ++tally->runs;
            tally->injected += injected;
            tally->succeeded += outcome.exited && outcome.status == 0;
            tally->reported += outcome.exited && outcome.status == 1;
            tally->broken += !problem.empty();
          }
          if (!problem.empty()) {
            std::fprintf(stderr, "FAIL %s, %s: %s\n", scenario.name, fault.c_str(),
                         problem.c_str());
          }
        }
      }
    }
    std::printf(
        "fault suite: %-16s %4u runs, %4u faults injected: %4u succeeded, %4u failed "
        "with the report, %u broken\n",
        scenario.name, total.runs, total.injected, total.succeeded, total.reported, total.broken);
  }

  // A file of the kernel's (here the program's own name) is no NC program: zarvo must open,
  // read and write nothing, and end quietly.
  void run_on_a_pseudo_file() {
    WorkDirectory work("fault");
    const fs::path log = work / "log";
    const Outcome outcome = run({{zarvo_, "/proc/self/comm"},
                                 {"LD_PRELOAD=" + shim_, "ZARVO_FAULT_LOG=" + log.string()},
                                 work.path(),
                                 work / "output"});
    const std::map<std::string, unsigned long> calls = read_log(log);
    const bool untouched = outcome.exited && outcome.status == 0 && outcome.error_output.empty() &&
                           calls.contains("open") && calls.at("open") == 0 &&
                           calls.at("read") == 0 && calls.at("write") == 0;
    std::printf("fault suite: /proc/self/comm   %s\n",
                untouched ? "left alone" : "TOUCHED (or the run failed)");
    ++overall_.runs;
    overall_.succeeded += outcome.exited && outcome.status == 0;
    overall_.broken += !untouched;
  }

  int summary() const {
    std::printf("fault suite: faults injected by function:");
    for (const auto& [function, counts] : by_function_)
      std::printf(" %s %u", function.c_str(), counts.injected);
    std::printf("\nfault suite: faults injected by errno:");
    for (const auto& [error, counts] : by_errno_)
      std::printf(" %s %u", error.c_str(), counts.injected);
    std::printf(
        "\nfault suite: %u runs, %u faults injected, %u succeeded, %u failed with the "
        "report, %u broken\n",
        overall_.runs, overall_.injected, overall_.succeeded, overall_.reported, overall_.broken);
    std::printf("faults: %u passed, %u failed\n", overall_.runs - overall_.broken, overall_.broken);
    return overall_.broken == 0 ? 0 : 1;
  }

 private:
  // What went wrong in a run, or "" when it kept every promise.
  static std::string judge(const Outcome& outcome, const std::string& error,
                           const std::optional<std::string>& expected, const std::string& program,
                           const fs::path& directory, const std::set<std::string>& names,
                           const fs::path& scratch) {
    if (outcome.timed_out) return "hung";
    if (!outcome.exited) return "killed by signal " + std::to_string(outcome.status);
    std::string left;
    // Takes away what the run left, so that the next run starts clean.
    const auto sweep = [&left](const fs::path& folder, const std::set<std::string>& kept) {
      for (const std::string& name : names_in(folder)) {
        if (kept.contains(name)) continue;
        fs::remove(folder / name);
        left.append(" ").append(name);
      }
    };
    sweep(directory, names);
    sweep(scratch, {});
    if (!left.empty()) return "left a file behind:" + left;
    for (const std::string& name : names) {
      if (outcome.status == 0 && expected && !file_equals(directory / name, *expected)) {
        return "succeeded without the expected output";
      }
      if (outcome.status != 0 && !file_equals(directory / name, program)) {
        return "failed and changed the file";
      }
    }
    if (outcome.status == 0) {
      if (!expected) return "accepted a file that it must refuse";
      if (!outcome.error_output.empty()) return "succeeded but printed " + outcome.error_output;
      return "";
    }
    if (outcome.status != 1) return "exit status " + std::to_string(outcome.status);
    if (reported_class(outcome.error_output).empty())
      return "no proper report: " + outcome.error_output;
    if (must_succeed(error) && expected)
      return "reported a fault that it must absorb: " + outcome.error_output;
    return "";
  }

  static std::map<std::string, unsigned long> read_log(const fs::path& path) {
    std::map<std::string, unsigned long> log;
    std::istringstream in(read_file(path));
    for (std::string word; in >> word;) {
      unsigned long count = 1;
      if (word != "injected") in >> count;
      log[word] = count;
    }
    return log;
  }

  std::string zarvo_;
  std::string shim_;
  std::map<std::string, Counts> by_function_;
  std::map<std::string, Counts> by_errno_;
  Counts overall_;
};

int run_suite(int argc, char** argv) {
  if (argc < 3) die("usage: fault_suite ZARVO FAULT_SHIM");
  FaultSuite suite(fs::absolute(argv[1]), fs::absolute(argv[2]));
  for (const Scenario& scenario : kScenarios)
    suite.run_scenario(scenario);
  suite.run_on_a_pseudo_file();
  return suite.summary();
}

}  // namespace
}  // namespace zarvo::suite

int main(int argc, char** argv) {
  return zarvo::suite::run_suite(argc, argv);
}
