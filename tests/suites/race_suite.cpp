// Races, made deterministic: with the fault shim preloaded, zarvo stops itself at a chosen step
// of the save (ZARVO_FAULT_PAUSE); the suite then changes the world around the file, as another
// program or a local attacker would, lets zarvo go on and checks how the run ended. No sleeps:
// each step is reached by the pause, whatever the machine's speed.
//   race_suite ZARVO FAULT_SHIM
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>

#include "suite.hpp"

namespace zarvo::suite {
namespace {

const std::string kName = "part.nc";
// Comments that shrink: the new program is shorter than the old, so that a file cut off in the
// middle of the copy in place is neither.
const std::string kProgram = [] {
  std::string text;
  for (unsigned block = 10; text.size() < 3'000'000; block += 10)
    text += "N" + std::to_string(block) + " G01 X1.5 Y-2.25 F400 M03 (  TOOL 5  )\r\n";
  return text;
}();
const std::string kRewritten = model_rewrite(kProgram);
const std::string kSecret = "root's own file\n";

// The files of one case: folder/part.nc (with a second name when `hard_link`), a file outside
// it, and how zarvo is started on them.
class Scene {
 public:
  Scene(std::string zarvo, std::string shim, bool hard_link)
      : zarvo_(std::move(zarvo)), shim_(std::move(shim)), work_("race") {
    fs::create_directories(folder());
    write_file(file(), kProgram);
    if (hard_link) fs::create_hard_link(file(), folder() / "other-name.nc");
    write_file(secret(), kSecret);
    // The folder and the file belong to another user than the one who runs zarvo.
    if (::geteuid() == 0 && (::chown(folder().c_str(), 65534, 65534) != 0 ||
                             ::chown(file().c_str(), 65534, 65534) != 0)) {
      die("cannot give the files to nobody");
    }
  }
  ~Scene() {
    for (const int fd : held_open_)
      ::close(fd);
    for (const pid_t writer : writers_) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  fs::path folder() const { return work_ / "folder"; }
  fs::path file() const { return folder() / kName; }
  fs::path secret() const { return work_ / "secret.nc"; }
  const fs::path& work() const { return work_.path(); }
  // Holds the file open for writing until the scene ends.
  void open_for_writing() { held_open_.push_back(::open(file().c_str(), O_WRONLY | O_CLOEXEC)); }
  // The same in a process of its own, whose open may have to wait.
  void start_writer() {
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::open(file().c_str(), O_WRONLY);
      ::pause();
      ::_exit(0);
    }
    writers_.push_back(writer);
  }

  Launch launch(const std::string& pause) const {
    Launch launch{{zarvo_, "folder/" + kName}, {}, work_.path(), work_ / "output"};
    if (!pause.empty()) launch.environment = {"LD_PRELOAD=" + shim_, "ZARVO_FAULT_PAUSE=" + pause};
    return launch;
  }

 private:
  std::string zarvo_;
  std::string shim_;
  WorkDirectory work_;
  std::vector<int> held_open_;
  std::vector<pid_t> writers_;
};

// Files in the folder other than the NC file and its second name.
std::vector<std::string> strays(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(folder)) {
    if (name != kName && name != "other-name.nc") found.push_back(name);
  }
  return found;
}

// What a case checks once zarvo has ended; "" when all is as it must be.
using Check = std::function<std::string(const Scene&, const Outcome&)>;

struct Case {
  std::string name;
  bool hard_link;     // the file has a second name: the save copies in place
  std::string pause;  // function:k[:name], as the shim takes it
  // Done while zarvo is stopped; returns what went wrong meanwhile, or "".
  std::function<std::string(Scene&, Child&)> act;
  Check check;
};

std::string expect_refusal(const Outcome& outcome, const std::string& error_class) {
  if (!outcome.exited || outcome.status != 1) return "not refused: " + outcome.error_output;
  if (reported_class(outcome.error_output) != error_class)
    return "no " + error_class + " report: " + outcome.error_output;
  return "";
}

std::string expect_success(const Outcome& outcome) {
  if (!outcome.exited || outcome.status != 0 || !outcome.error_output.empty())
    return "did not succeed: " + outcome.error_output;
  return "";
}

// The name was swapped at the pause: zarvo must refuse, the file that it read and the one that
// took its name unchanged, nothing left behind.
Check refused_after_a_swap(const std::string& now_named) {
  return [now_named](const Scene& scene, const Outcome& outcome) -> std::string {
    if (std::string problem = expect_refusal(outcome, "EFCreateError"); !problem.empty())
      return problem;
    if (!file_equals(scene.folder() / "part.old", kProgram)) return "the file read was changed";
    if (!file_equals(scene.file(), now_named)) return "the file now named was changed";
    if (!file_equals(scene.secret(), kSecret)) return "the file outside was changed";
    if (strays(scene.folder()) != std::vector<std::string>{"part.old"})
      return "a file was left behind";
    return "";
  };
}

std::string swap_for_a_link(Scene& scene, Child&) {
  fs::rename(scene.file(), scene.folder() / "part.old");
  fs::create_symlink(scene.secret(), scene.file());
  return "";
}

std::string swap_for_another_file(Scene& scene, Child&) {
  fs::rename(scene.file(), scene.folder() / "part.old");
  write_file(scene.file(), "another program\n");
  return "";
}

// True once the system is breaking a lease that `holder` holds: a process that opens the file
// for writing waits for it, and the holder has been sent SIGIO.
bool lease_breaking(pid_t holder) {
  const std::string owner = ' ' + std::to_string(holder).append(" ");
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    std::ifstream locks("/proc/locks");  // a kernel's file: its size says nothing
    for (std::string line; std::getline(locks, line);) {
      if (line.find("LEASE  BREAKING") != std::string::npos &&
          line.find(owner) != std::string::npos)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::vector<Case> cases() {
  std::vector<Case> table;
  for (const bool hard_link : {false, true}) {
    const std::string path = hard_link ? ", copied in place" : ", renamed";
    table.push_back({"folder swapped for a link while streaming" + path, hard_link, "read:1",
                     [](Scene& scene, Child&) {
                       fs::create_directory(scene.work() / "elsewhere");
                       write_file(scene.work() / "elsewhere" / kName, kSecret);
                       fs::rename(scene.folder(), scene.work() / "folder.old");
                       fs::create_directory_symlink(scene.work() / "elsewhere", scene.folder());
                       return std::string();
                     },
                     [](const Scene& scene, const Outcome& outcome) -> std::string {
                       if (std::string problem = expect_success(outcome); !problem.empty())
                         return problem;
                       if (!file_equals(scene.work() / "folder.old" / kName, kRewritten))
                         return "the file read was not rewritten";
                       if (!file_equals(scene.work() / "elsewhere" / kName, kSecret))
                         return "the file behind the link was changed";
                       if (!strays(scene.work() / "folder.old").empty())
                         return "a file was left behind";
                       return "";
                     }});
    // Before the rename the name is checked (its second fstatat); before the copy in place the
    // file is opened by its name a second time.
    const std::string before_commit = hard_link ? "open:2:" + kName : "fstatat:2:" + kName;
    table.push_back({"name swapped for a link before the commit" + path, hard_link, before_commit,
                     swap_for_a_link, refused_after_a_swap(kSecret)});
    table.push_back({"name swapped for another file before the commit" + path, hard_link,
                     before_commit, swap_for_another_file,
                     refused_after_a_swap("another program\n")});
    table.push_back({"a writer opens the file while streaming" + path, hard_link, "read:1",
                     [](Scene& scene, Child&) {
                       scene.open_for_writing();
                       return std::string();
                     },
                     [](const Scene& scene, const Outcome& outcome) -> std::string {
                       if (std::string problem = expect_refusal(outcome, "EFOpenError");
                           !problem.empty())
                         return problem;
                       if (!file_equals(scene.file(), kProgram)) return "the file was changed";
                       if (!strays(scene.folder()).empty()) return "a file was left behind";
                       return "";
                     }});
    // Stopped before the commit's check for writers (the third fcntl; the check at the open
    // made two): a CAM system has meanwhile written a new program into the file and closed it.
    table.push_back({"a writer rewrote the file before the commit" + path, hard_link, "fcntl:3",
                     [](Scene& scene, Child&) {
                       write_file(scene.file(), "another program\n");
                       return std::string();
                     },
                     [](const Scene& scene, const Outcome& outcome) -> std::string {
                       if (std::string problem = expect_refusal(outcome, "EFOpenError");
                           !problem.empty())
                         return problem;
                       if (!file_equals(scene.file(), "another program\n"))
                         return "the writer's program was lost";
                       if (!strays(scene.folder()).empty()) return "a file was left behind";
                       return "";
                     }});
    table.push_back(
        {"a second run while the first streams" + path, hard_link, "read:1",
         [](Scene& scene, Child&) -> std::string {
           Launch second = scene.launch("");
           second.output = scene.work() / "second-output";
           const Outcome outcome = run(second, std::chrono::seconds(60));
           if (std::string problem = expect_refusal(outcome, "EFOpenError"); !problem.empty())
             return "the second run: " + problem;
           if (outcome.error_output.find("It is in use by another process.") == std::string::npos)
             return "the second run does not say why: " + outcome.error_output;
           if (!file_equals(scene.file(), kProgram)) return "the second run changed the file";
           return "";
         },
         [](const Scene& scene, const Outcome& outcome) -> std::string {
           if (std::string problem = expect_success(outcome); !problem.empty()) return problem;
           if (!file_equals(scene.file(), kRewritten)) return "the first run's work was lost";
           if (!strays(scene.folder()).empty()) return "a file was left behind";
           return "";
         }});
  }
  // Stopped while the check for writers at the open holds its lease (before the second fcntl,
  // which gives it back): a writer's open waits for the lease, and the system sends SIGIO,
  // which must not end the run. The writer is found at the commit.
  table.push_back(
      {"a writer opens the file while the lease is held", false, "fcntl:2",
       [](Scene& scene, Child& child) -> std::string {
         scene.start_writer();
         return lease_breaking(child.pid()) ? "" : "the writer did not wait for the lease";
       },
       [](const Scene& scene, const Outcome& outcome) -> std::string {
         if (std::string problem = expect_refusal(outcome, "EFOpenError"); !problem.empty())
           return problem;
         if (!file_equals(scene.file(), kProgram)) return "the file was changed";
         if (!strays(scene.folder()).empty()) return "a file was left behind";
         return "";
       }});
  // The copy in place, stopped where the file has all the new content and the rest of the old:
  // the second ftruncate ends the file (the first ends the backup).
  table.push_back({"SIGTERM during the copy in place", true, "ftruncate:2",
                   [](Scene&, Child& child) {
                     child.send(SIGTERM);
                     return std::string();
                   },
                   [](const Scene& scene, const Outcome& outcome) -> std::string {
                     if (outcome.exited || outcome.status != SIGTERM)
                       return "did not end by the signal: " + outcome.error_output;
                     if (!file_equals(scene.file(), kRewritten)) return "the file is not whole";
                     if (!strays(scene.folder()).empty()) return "a file was left behind";
                     return "";
                   }});
  table.push_back({"SIGKILL during the copy in place", true, "ftruncate:2",
                   [](Scene&, Child& child) {
                     child.kill();
                     return std::string();
                   },
                   [](const Scene& scene, const Outcome& outcome) -> std::string {
                     if (outcome.exited || outcome.status != SIGKILL) return "was not killed";
                     if (file_equals(scene.file(), kProgram) ||
                         file_equals(scene.file(), kRewritten))
                       return "the kill came before or after the copy, not during it";
                     const std::vector<std::string> left = strays(scene.folder());
                     if (left.size() != 1 || !left[0].starts_with("." + kName + ".zarvo-") ||
                         !left[0].ends_with(".bak"))
                       return "no backup beside the torn file";
                     if (!file_equals(scene.folder() / left[0], kProgram))
                       return "the backup does not hold the old program";
                     return "";
                   }});
  return table;
}

std::string run_case(const std::string& zarvo, const std::string& shim, const Case& c) {
  Scene scene(zarvo, shim, c.hard_link);
  const Launch launch = scene.launch(c.pause);
  Child child(launch);
  if (!child.wait_stopped(std::chrono::seconds(30))) {
    return "did not stop at " + c.pause + ": " + child.wait(std::chrono::seconds(30)).error_output;
  }
  const std::string problem = c.act(scene, child);
  child.resume();
  const Outcome outcome = child.wait(std::chrono::seconds(60));
  if (!problem.empty()) return problem;
  if (outcome.timed_out) return "hung";
  return c.check(scene, outcome);
}

int run_suite(int argc, char** argv) {
  if (argc < 3) die("usage: race_suite ZARVO FAULT_SHIM");
  const std::string zarvo = fs::absolute(argv[1]);
  const std::string shim = fs::absolute(argv[2]);
  unsigned passed = 0;
  unsigned failed = 0;
  for (const Case& c : cases()) {
    const std::string problem = run_case(zarvo, shim, c);
    std::printf("race suite: %-64s %s\n", c.name.c_str(), problem.empty() ? "ok" : "FAIL");
    if (!problem.empty()) std::printf("  %s\n", problem.c_str());
    ++(problem.empty() ? passed : failed);
  }
  std::printf("races: %u passed, %u failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zarvo::suite

int main(int argc, char** argv) {
  return zarvo::suite::run_suite(argc, argv);
}
