// Killed at any moment: zarvo is killed with SIGKILL at seeded random moments of the rewrite of
// a large NC program, and after every kill the file must hold the old program or the whole new
// one, with at most one stray temporary file, which the next full run must not trip over.
//   kill_suite ZARVO FAULT_SHIM [KILLS] [SEED]
// Half of the kills run on a file system without unnamed temporary files (through the shim),
// where the temporary file has a name from the start.
#include <algorithm>
#include <cstdio>

#include "suite.hpp"

namespace zarvo::suite {
namespace {

constexpr std::size_t kProgramSize = std::size_t{64} << 20;
const std::string kName = "part.nc";

struct Tally {
  unsigned kills = 0;
  unsigned old_content = 0;
  unsigned new_content = 0;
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
  double measure(bool named_temporary) {
    reset();
    const Outcome outcome = run(launch(named_temporary));
    if (!outcome.exited || outcome.status != 0 || !file_equals(target(), expected_)) {
      die("a full run did not give the expected output: " + outcome.error_output);
    }
    return outcome.seconds;
  }

  // False, after saying why, when the kill broke a promise.
  bool kill_once(bool named_temporary, std::chrono::microseconds delay, Tally& tally) {
    bool ok = true;
    const auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "FAIL (kill after %ld us): %s\n", static_cast<long>(delay.count()),
                   what.c_str());
      ok = false;
    };
    reset();
    {
      Child child(launch(named_temporary));
      std::this_thread::sleep_for(delay);
      child.kill();
      const Outcome outcome = child.wait(std::chrono::seconds(60));
      ++tally.kills;
      if (outcome.exited) {
        ++tally.finished_first;
        if (outcome.status != 0) fail("a run ended with status " + std::to_string(outcome.status));
      }
    }
    if (file_equals(target(), program_)) {
      ++tally.old_content;
    } else if (file_equals(target(), expected_)) {
      ++tally.new_content;
    } else {
      ++tally.other;
      fail("the file is neither the old program nor the new one");
    }
    const std::vector<std::string> strays = stray_names();
    if (strays.size() > 1) fail(std::to_string(strays.size()) + " stray files after a kill");
    for (const std::string& name : strays) {
      if (!name.starts_with("." + kName + ".zarvo-")) fail("unexpected file " + name);
    }
    if (strays.empty()) return ok;
    ++tally.strays;
    // The next run finds the stray beside the file and must still give the whole new program.
    reset();
    const Outcome outcome = run(launch(named_temporary));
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

  void reset() { write_file(target(), program_); }

  std::vector<std::string> stray_names() const {
    std::vector<std::string> strays;
    for (const std::string& name : names_in(directory())) {
      if (name != kName) strays.push_back(name);
    }
    return strays;
  }

  Launch launch(bool named_temporary) const {
    Launch launch{{zarvo_, kName}, {}, directory(), work_ / "output"};
    if (named_temporary) launch.environment = {"LD_PRELOAD=" + shim_, "ZARVO_FAULT_NO_TMPFILE=1"};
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
  const unsigned kills = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 300;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 20261212;

  KillSuite suite(fs::absolute(argv[1]), fs::absolute(argv[2]));
  // The delays spread over the whole run, and a little beyond it, in both kinds of file system.
  const double seconds[2] = {
      std::min({suite.measure(false), suite.measure(false), suite.measure(false)}),
      std::min({suite.measure(true), suite.measure(true), suite.measure(true)})};
  std::printf(
      "kill suite: %zu MiB program, one run takes %.0f ms (%.0f ms with named temporary "
      "files), %u kills, seed %u\n",
      kProgramSize >> 20, seconds[0] * 1000, seconds[1] * 1000, kills, seed);

  std::mt19937 random(seed);
  Tally tally;
  for (unsigned i = 0; i < kills; ++i) {
    const bool named = i % 2 == 1;
    const double spread = seconds[named] * 1.1e6;
    const auto delay = std::chrono::microseconds(
        static_cast<long>(std::uniform_real_distribution<double>(0, spread)(random)));
    if (!suite.kill_once(named, delay, tally)) ++tally.failed_kills;
  }
  std::printf(
      "kill suite: %u kills: old %u, new %u, other %u (%u runs ended before the kill); "
      "%u kills left a stray temporary file, %u runs over one succeeded\n",
      tally.kills, tally.old_content, tally.new_content, tally.other, tally.finished_first,
      tally.strays, tally.runs_over_a_stray);
  std::printf("kill: %u passed, %u failed\n", tally.kills - tally.failed_kills, tally.failed_kills);
  return tally.failed_kills == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zarvo::suite

int main(int argc, char** argv) {
  return zarvo::suite::run_suite(argc, argv);
}
