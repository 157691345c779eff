// Killed at any moment: zarvo is stopped by a signal at seeded random moments of the rewrite
// of a large NC program, and after every kill the file must hold the old program or the whole
// new one, with at most one stray file of ours beside it, which the next full run must not trip
// over. The kills go round four ways of saving:
//   renamed                    the new file renamed over the old one, SIGKILL
//   renamed, named temporary   the same where the file system has no unnamed files (through the
//                              shim), so that the temporary file has a name from the start
//   in place, SIGKILL          a hard-linked file, copied over in place: a kill in the middle
//                              of the copy may leave it torn, then with the backup beside it
//                              holding the whole old program; a backup found is always whole
//   in place, SIGTERM          the same, asked to end: the copy is finished first, so the file
//                              is never torn and no backup is left
//   kill_suite ZARVO FAULT_SHIM [KILLS] [SEED]
#include <algorithm>
#include <csignal>
#include <cstdio>

#include "suite.hpp"

namespace zarvo::suite {
namespace {

constexpr std::size_t kProgramSize = std::size_t{64} << 20;
const std::string kName = "part.nc";
const std::string kOtherName = "other-name.nc";

struct Mode {
  const char* name;
  bool named_temporary;
  bool hard_link;
  int signal;
};

const Mode kModes[] = {
    {"renamed", false, false, SIGKILL},
    {"renamed, named temporary", true, false, SIGKILL},
    {"in place, SIGKILL", false, true, SIGKILL},
    {"in place, SIGTERM", false, true, SIGTERM},
};

struct Tally {
  unsigned kills = 0;
  unsigned old_content = 0;
  unsigned new_content = 0;
  unsigned torn = 0;  // with the backup holding the old program
  unsigned other = 0;
  unsigned finished_first = 0;  // the run ended before the kill came
  unsigned strays = 0;
  unsigned runs_over_a_stray = 0;
  unsigned failed_kills = 0;
};

class KillSuite {
 public:
  KillSuite(std::string zarvo, std::string shim)
      : zarvo_(std::move(zarvo)), shim_(std::move(shim)), work_("kill") {
    fs::create_directory(directory());
    program_ = generate_program(kProgramSize, 4242);
    expected_ = model_rewrite(program_);
  }

  // One full run, timed; the result must be the model's.
  double measure(const Mode& mode) {
    reset(mode);
    const Outcome outcome = run(launch(mode));
    if (!outcome.exited || outcome.status != 0 || !file_equals(target(), expected_)) {
      die("a full run did not give the expected output: " + outcome.error_output);
    }
    return outcome.seconds;
  }

  // False, after saying why, when the kill broke a promise.
  bool kill_once(const Mode& mode, std::chrono::microseconds delay, Tally& tally) {
    bool ok = true;
    const auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "FAIL (%s, kill after %ld us): %s\n", mode.name,
                   static_cast<long>(delay.count()), what.c_str());
      ok = false;
    };
    reset(mode);
    {
      Child child(launch(mode));
      std::this_thread::sleep_for(delay);
      child.send(mode.signal);
      const Outcome outcome = child.wait(std::chrono::seconds(60));
      ++tally.kills;
      if (outcome.exited) {
        ++tally.finished_first;
        if (outcome.status != 0) fail("a run ended with status " + std::to_string(outcome.status));
      }
    }
    const std::vector<std::string> strays = stray_names();
    if (strays.size() > 1) fail(std::to_string(strays.size()) + " stray files after a kill");
    bool backup_whole = false;
    for (const std::string& name : strays) {
      // A new file named for its rename, or where the file system has no unnamed files.
      const bool temporary = name.ends_with(".tmp") && (!mode.hard_link || mode.named_temporary);
      const bool backup = name.ends_with(".bak") && mode.hard_link && mode.signal == SIGKILL;
      if (!name.starts_with("." + kName + ".zarvo-") || !(temporary || backup))
        fail("unexpected file " + name);
      // A backup takes its name only once it holds the whole old program.
      if (backup && !file_equals(directory() / name, program_))
        fail("a backup without the whole old program: " + name);
      backup_whole = backup_whole || backup;
    }
    if (file_equals(target(), program_)) {
      ++tally.old_content;
    } else if (file_equals(target(), expected_)) {
      ++tally.new_content;
    } else if (backup_whole) {
      ++tally.torn;
    } else {
      ++tally.other;
      fail("the file is neither the old program nor the new one, and no backup holds the old");
    }
    if (mode.hard_link && !same_inode(target(), directory() / kOtherName))
      fail("the file's names no longer share its content");
    if (strays.empty()) return ok;
    ++tally.strays;
    // The next run finds the stray beside the file and must still give the whole new program.
    reset(mode);
    const Outcome outcome = run(launch(mode));
    ++tally.runs_over_a_stray;
    if (!outcome.exited || outcome.status != 0 || !file_equals(target(), expected_)) {
      fail("a run over a stray file failed: " + outcome.error_output);
    }
    if (stray_names() != strays) fail("a run over a stray file left another file");
    for (const std::string& name : strays)
      fs::remove(directory() / name);
    return ok;
  }

 private:
  fs::path directory() const { return work_ / "programs"; }
  fs::path target() const { return directory() / kName; }

  // The old program, under one name or two.
  void reset(const Mode& mode) {
    fs::remove(directory() / kOtherName);
    write_file(target(), program_);
    if (mode.hard_link) fs::create_hard_link(target(), directory() / kOtherName);
  }

  static bool same_inode(const fs::path& a, const fs::path& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_ino == second.st_ino;
  }

  std::vector<std::string> stray_names() const {
    std::vector<std::string> strays;
    for (const std::string& name : names_in(directory())) {
      if (name != kName && name != kOtherName) strays.push_back(name);
    }
    return strays;
  }

  Launch launch(const Mode& mode) const {
    Launch launch{{zarvo_, kName}, {}, directory(), work_ / "output"};
    if (mode.named_temporary)
      launch.environment = {"LD_PRELOAD=" + shim_, "ZARVO_FAULT_NO_TMPFILE=1"};
    return launch;
  }

  std::string zarvo_;
  std::string shim_;
  WorkDirectory work_;
  std::string program_;
  std::string expected_;
};

int run_suite(int argc, char** argv) {
  if (argc < 3) die("usage: kill_suite ZARVO FAULT_SHIM [KILLS] [SEED]");
  const unsigned kills = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 400;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 20261212;

  KillSuite suite(fs::absolute(argv[1]), fs::absolute(argv[2]));
  constexpr std::size_t kModeCount = std::size(kModes);
  // The delays spread over the whole run, and a little beyond it, in each way of saving.
  double seconds[kModeCount];
  std::printf("kill suite: %zu MiB program, %u kills, seed %u; one run takes", kProgramSize >> 20,
              kills, seed);
  for (std::size_t m = 0; m < kModeCount; ++m) {
    seconds[m] =
        std::min({suite.measure(kModes[m]), suite.measure(kModes[m]), suite.measure(kModes[m])});
    std::printf("%s %.0f ms %s", m == 0 ? "" : ",", seconds[m] * 1000, kModes[m].name);
  }
  std::printf("\n");

  std::mt19937 random(seed);
  Tally tallies[kModeCount];
  for (unsigned i = 0; i < kills; ++i) {
    const std::size_t m = i % kModeCount;
    const double spread = seconds[m] * 1.1e6;
    const auto delay = std::chrono::microseconds(
        static_cast<long>(std::uniform_real_distribution<double>(0, spread)(random)));
    if (!suite.kill_once(kModes[m], delay, tallies[m])) ++tallies[m].failed_kills;
  }
  unsigned failed = 0;
  for (std::size_t m = 0; m < kModeCount; ++m) {
    const Tally& tally = tallies[m];
    std::printf(
        "kill suite: %-25s %3u kills: old %3u, new %3u, torn with the old in the backup %3u, "
        "other %u (%u runs ended first); %u left a stray file, %u runs over one succeeded\n",
        kModes[m].name, tally.kills, tally.old_content, tally.new_content, tally.torn, tally.other,
        tally.finished_first, tally.strays, tally.runs_over_a_stray);
    failed += tally.failed_kills;
  }
  std::printf("kill: %u passed, %u failed\n", kills - failed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zarvo::suite

int main(int argc, char** argv) {
  return zarvo::suite::run_suite(argc, argv);
}
