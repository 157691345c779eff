// Hostile and odd inputs, a table: huge lines, millions of empty lines, bare CRs, marks whole
// and cut short, ill-formed UTF-8 and NULs on block boundaries, broken UTF-16, and paths that
// a shell would trip over. Each must end as it should, in memory bounded by the longest line
// (the peak resident size of each run is measured and printed).
//   hostile_suite ZARVO
// A child's peak size counts the pages it had from its parent before it started zarvo, so the
// suite starts zarvo through a fresh, small copy of itself (hostile_suite --measure).
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>

#include "suite.hpp"

namespace zarvo::suite {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBlock = kMiB;  // the streaming block size

std::string repeat(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (const int value : values)
    text.push_back(static_cast<char>(value));
  return text;
}

std::string utf16le(std::string_view ascii) {
  std::string text;
  for (const char c : ascii) {
    text.push_back(c);
    text.push_back('\0');
  }
  return text;
}

std::string utf16be(std::string_view ascii) {
  std::string text;
  for (const char c : ascii) {
    text.push_back('\0');
    text.push_back(c);
  }
  return text;
}

// One case: the file, and what must become of it.
struct Case {
  std::string name;
  std::string file_name = "part.nc";
  std::function<std::string()> make;
  // The expected bytes; nothing when the file must be refused for its NUL at `nul_byte`.
  std::function<std::optional<std::string>(const std::string&)> expect =
      [](const std::string& file) { return model::rewrite_file(file); };
  std::uint64_t nul_byte = 0;
  std::size_t longest_line = 0;  // bytes; the memory bound grows with it
  // Peak memory allowed: by default the pipeline's buffers for blocks of short lines, plus a
  // few copies of the longest line (the line, its rewrite, the buffer that doubled to hold it).
  std::size_t memory_bound = 0;
  // Zero bytes that follow make()'s, left a hole in the file (made with ftruncate, not written).
  std::uint64_t hole = 0;
  // The report's class when the file is refused for another reason than a NUL.
  std::string refused_with = "EEncodingError";
  rlim_t file_size_limit = RLIM_INFINITY;  // ulimit -f, in bytes
  bool error_to_closed_pipe = false;       // the report then goes nowhere
};

std::size_t memory_bound(const Case& c) {
  return c.memory_bound != 0 ? c.memory_bound : 48 * kMiB + 3 * c.longest_line;
}

std::vector<Case> cases() {
  std::vector<Case> table;
  const auto add = [&](Case c) { table.push_back(std::move(c)); };

  // Long and many lines.
  const std::string motion = "G01 X1.5 Y-2.25 Z0.125 F400 ";
  const std::size_t one_line_count = 100 * kMiB / motion.size();
  add({"one line of 100 MiB", "part.nc",
       [=] { return "N1 M03 " + repeat(motion, one_line_count) + "M03"; },
       [=](const std::string&) {
         return std::optional("N1 M04 " + repeat(motion, one_line_count) + "M04\r\n");
       },
       0, 100 * kMiB});
  // Only one long line is held at a time, however many follow it.
  const std::size_t long_line_count = 64 * kMiB / motion.size();
  const std::size_t long_line = 7 + long_line_count * motion.size();
  add({"eight lines of 64 MiB", "part.nc",
       [=] { return repeat("N1 M03 " + repeat(motion, long_line_count) + "\n", 8); },
       [=](const std::string&) {
         return std::optional(repeat("N1 M04 " + repeat(motion, long_line_count) + "\r\n", 8));
       },
       0, long_line, 32 * kMiB + 3 * long_line});
  add({"ten million empty lines", "part.nc", [] { return std::string(10'000'000, '\n'); },
       [](const std::string&) { return std::optional(repeat("\r\n", 10'000'000)); }});
  add({"200 MiB of CRs alone", "part.nc", [] { return std::string(200 * kMiB, '\r'); },
       [](const std::string&) { return std::optional(repeat("\r\n", 200 * kMiB)); }});
  add({"a line of 1 MiB of M03", "part.nc",
       [] { return "N1\n" + repeat("M03", kMiB / 3) + "\nN2\n"; },
       [](const std::string&) {
         return std::optional("N1\r\n" + repeat("M04", kMiB / 3) + "\r\nN2\r\n");
       },
       0, kMiB});
  // Every block grows six-fold in its rewrite, in every slot of the pipeline at once; still
  // the same bound for any size of file.
  add({"PPTABLE on every line", "part.nc", [] { return repeat("PPTABLE\n", 6'000'000); },
       [](const std::string&) {
         return std::optional(
             repeat("PPTABLE\r\nN1 G49  G80  G40  G17\r\nN2 G00  G55  G90\r\n", 6'000'000));
       },
       0, 0, 160 * kMiB});

  // Marks, whole, alone, cut short and followed by text.
  const std::pair<const char*, std::string> marks[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF"},       {"UTF-16 LE mark", "\xFF\xFE"},
      {"UTF-16 BE mark", "\xFE\xFF"},       {"UTF-8 mark cut to 2 bytes", "\xEF\xBB"},
      {"UTF-8 mark cut to 1 byte", "\xEF"}, {"UTF-16 LE mark cut short", "\xFF"},
      {"UTF-16 BE mark cut short", "\xFE"},
  };
  for (const auto& [name, mark] : marks) {
    add({std::string(name) + " alone", "part.nc", [mark] { return mark; }});
    add({std::string(name) + " and text", "part.nc",
         [mark] { return mark + "N1 M03\r\nPPTABLE"; }});
  }
  add({"UTF-16 LE text", "part.nc",
       [] { return "\xFF\xFE" + utf16le("N1 M03 (x)\rPPTABLE\n\xE9"); }});
  add({"UTF-16 BE text", "part.nc",
       [] { return "\xFE\xFF" + utf16be("N1 M03 (x)\rPPTABLE\n\xE9"); }});
  add({"UTF-32 LE is refused", "part.nc",
       [] {
         return bytes({0xFF, 0xFE, 0, 0, 'A', 0, 0, 0});
       },
       [](const std::string&) { return std::nullopt; }, 2});

  // Ill-formed UTF-8 on and across block boundaries and at the very end: kept byte for byte.
  const std::string broken[] = {"\x80",     "\xE2\x82", "\xC0\xAF",    "\xED\xA0\x80",
                                "\xF5\x80", "\xFF",     "\xF0\x9F\x98"};
  add({"ill-formed UTF-8 on block boundaries", "part.nc", [broken] {
         std::string text = "\xEF\xBB\xBF";
         std::string line = "N1 G01 X1 M03 (COMMENT \xC3\xA9) ";
         std::size_t next = 0;
         for (std::size_t boundary = kBlock; boundary <= 3 * kBlock; boundary += kBlock) {
           for (const std::size_t offset : {boundary - 3, boundary - 1, boundary, boundary + 2}) {
             while (text.size() + 40 < offset)
               text += line + "\n";
             if (text.size() < offset) text.resize(offset, 'x');
             text += broken[next++ % std::size(broken)];
           }
         }
         return text + "\n" + line + "\xE2\x82";
       }});

  // What a crash or a power cut often leaves behind: refused at once, in little memory.
  add({"1 GiB of zeros, a hole", "part.nc", [] { return std::string(); },
       [](const std::string&) { return std::nullopt; }, 0, 0, 32 * kMiB, 1024 * kMiB});

  // A NUL as the last byte of the second block, and where the second read ends.
  for (const std::uint64_t at : {2 * kBlock - 1, 2 * kBlock + 2}) {
    add({"NUL at byte " + std::to_string(at), "part.nc",
         [at] {
           std::string text = generate_program(3 * kBlock, 5);
           text[at] = '\0';
           return text;
         },
         [](const std::string&) { return std::nullopt; }, at});
  }
  add({"UTF-16 NUL at the end of the second block", "part.nc",
       [] {
         std::string text = "\xFF\xFE" + utf16le(generate_program(3 * kBlock / 2, 6));
         text[2 * kBlock - 2] = text[2 * kBlock - 1] = '\0';
         return text;
       },
       [](const std::string&) { return std::nullopt; }, 2 * kBlock - 2});

  // Broken UTF-16: odd byte counts and unpaired surrogates pass as they are.
  add({"UTF-16 LE odd byte count", "part.nc", [] { return "\xFF\xFE" + utf16le("M03\n") + "A"; }});
  add({"UTF-16 BE odd byte count", "part.nc",
       [] { return "\xFE\xFF" + utf16be(std::string(kBlock, 'x')) + "\x01"; }});
  add({"UTF-16 unpaired surrogates", "part.nc", [] {
         return "\xFF\xFE" + bytes({0x00, 0xD8, '\n', 0, 0x00, 0xDC, 0x00, 0xDC, 0x00, 0xD8, 0x00,
                                    0xD8, '(', 0, 0x3D, 0xD8});
       }});

  // Paths that a shell or an option parser would take apart.
  for (const std::string name : {"-", "--help", "-x Teil \xC3\xBC 'q' \"d\".nc", "  blanks  ",
                                 "Fr\xC3\xA4se \xE2\x82\xAC.nc", "tab\tnew\nline.nc",
                                 "*?[x]$HOME`id`.nc", "back\\slash.nc"}) {
    add({"path " + name, name, [] { return std::string("%\nN10 M03\n(  X )\nPPTABLE\n"); }});
  }
  // The longest name a folder takes: the names of our own files do not grow with it.
  add({"a name of 255 bytes", std::string(252, 'n') + ".nc",
       [] { return std::string("%\nN10 M03\n"); }});

  // Where a write fails, the run ends with the report, not by a signal.
  const auto refused = [](const std::string&) -> std::optional<std::string> { return {}; };
  add({.name = "ulimit -f below the new file's size",
       .make = [] { return generate_program(256 * 1024, 7); },
       .expect = refused,
       .refused_with = "EWriteError",
       .file_size_limit = 64 * 1024});
  add({.name = "a NUL, standard error a closed pipe",
       .make = [] { return std::string("N1 M03\n\0\n", 9); },
       .expect = refused,
       .error_to_closed_pipe = true});
  return table;
}

// Compared a piece at a time: a file with a hole may be far larger than its content.
bool same_content(const fs::path& one, const fs::path& other) {
  std::ifstream a(one, std::ios::binary);
  std::ifstream b(other, std::ios::binary);
  std::string piece_a(kMiB, '\0');
  std::string piece_b(kMiB, '\0');
  while (a && b) {
    a.read(piece_a.data(), kMiB);
    b.read(piece_b.data(), kMiB);
    if (a.gcount() != b.gcount() || piece_a != piece_b) return false;
  }
  return a.eof() && b.eof();
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text)
    out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
  return out;
}

// Runs one case; "" when it ended as it should.
std::string check(const std::string& measurer, const std::string& zarvo, const Case& c,
                  Outcome& outcome, std::uint64_t& file_size) {
  WorkDirectory work("hostile");
  const fs::path directory = work / "programs";
  fs::create_directory(directory);
  const fs::path file = directory / c.file_name;
  const fs::path expected_file = work / "expected";
  bool refused = false;
  {
    // Written out and released before the run, so that the child starts small.
    const std::string content = c.make();
    write_file(file, content);
    write_file(work / "old", content);
    file_size = content.size() + c.hole;
    if (c.hole != 0 && (::truncate(file.c_str(), static_cast<off_t>(file_size)) != 0 ||
                        ::truncate((work / "old").c_str(), static_cast<off_t>(file_size)) != 0)) {
      die("cannot extend " + file.string());
    }
    const std::optional<std::string> expected = c.expect(content);
    refused = !expected;
    if (expected) write_file(expected_file, *expected);
  }
  const fs::path peak_file = work / "peak";
  Launch launch{
      {measurer, "--measure", peak_file, zarvo, c.file_name}, {}, directory, work / "output"};
  launch.file_size_limit = c.file_size_limit;
  launch.error_to_closed_pipe = c.error_to_closed_pipe;
  outcome = run(launch, std::chrono::seconds(60));
  outcome.peak_memory_kib = std::stol("0" + read_file(peak_file));
  if (outcome.timed_out) return "hung";
  if (!outcome.exited) return "killed by signal " + std::to_string(outcome.status);
  if (names_in(directory) != std::set<std::string>{c.file_name}) return "left a file behind";
  if (!refused) {
    if (outcome.status != 0) return "failed: " + outcome.error_output;
    if (!outcome.error_output.empty()) return "printed " + outcome.error_output;
    if (!file_equals(file, read_file(expected_file))) return "wrong output";
  } else {
    if (outcome.status != 1) return "not refused";
    if (c.error_to_closed_pipe) {
      if (!outcome.error_output.empty()) return "printed " + outcome.error_output;
    } else if (reported_class(outcome.error_output) != c.refused_with) {
      return "no " + c.refused_with + " report: " + outcome.error_output;
    } else if (c.refused_with == "EEncodingError" &&
               outcome.error_output.find("at byte " + std::to_string(c.nul_byte) + " ") ==
                   std::string::npos) {
      return "the report names the wrong byte: " + outcome.error_output;
    }
    if (!same_content(file, work / "old")) return "refused but changed the file";
  }
  if (static_cast<std::size_t>(outcome.peak_memory_kib) * 1024 > memory_bound(c)) {
    return "peak memory over " + std::to_string(memory_bound(c) >> 20) + " MiB";
  }
  return "";
}

// The --measure mode: runs the program, writes its peak resident size in KiB to `peak_file`,
// and ends as it ended.
int measure(const char* peak_file, char** program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a hung run ends with its measurer's deadline
    ::execv(program[0], program);
    ::_exit(127);
  }
  int raw = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &raw, 0, &usage) != pid) return 125;
  write_file(peak_file, std::to_string(usage.ru_maxrss));
  if (WIFSIGNALED(raw)) ::raise(WTERMSIG(raw));
  return WEXITSTATUS(raw);
}

int run_suite(int argc, char** argv) {
  if (argc < 2) die("usage: hostile_suite ZARVO");
  const std::string zarvo = fs::absolute(argv[1]);
  const std::string measurer = fs::read_symlink("/proc/self/exe");
  unsigned passed = 0;
  unsigned failed = 0;
  for (const Case& c : cases()) {
    Outcome outcome;
    std::uint64_t file_size = 0;
    const std::string problem = check(measurer, zarvo, c, outcome, file_size);
    std::printf("hostile suite: %-42s %s %5.0f ms; %9llu bytes, peak memory %3ld of %3zu MiB\n",
                printable(c.name).c_str(), problem.empty() ? "ok  " : "FAIL",
                outcome.seconds * 1000, static_cast<unsigned long long>(file_size),
                outcome.peak_memory_kib / 1024, memory_bound(c) >> 20);
    if (!problem.empty()) std::printf("  %s\n", problem.c_str());
    ++(problem.empty() ? passed : failed);
  }
  std::printf("hostile: %u passed, %u failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zarvo::suite

int main(int argc, char** argv) {
  if (argc > 3 && std::string_view(argv[1]) == "--measure") {
    return zarvo::suite::measure(argv[2], argv + 3);
  }
  return zarvo::suite::run_suite(argc, argv);
}
