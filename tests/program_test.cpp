// The program end to end on real files: what it rewrites, what it leaves alone, and how each
// failure ends (the report on standard error, exit status 1, the NC file unchanged, no
// temporary file left).
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/scratch.hpp"

namespace zarvo::testing {
namespace {

const std::string kZarvo = ZARVO_EXE;
const std::string kModule = fs::path(kZarvo).filename().string();

std::string zarvo(const std::string& argument) {
  return shell_quoted(kZarvo) + " " + shell_quoted(argument);
}

const std::string kProgram = "%\nN10 G00 M03 S1000\nN20 (  TOOL 5 ) \nPPTABLE\nN30 M30";
const std::string kRewritten =
    "%\r\nN10 G00 M04 S1000\r\n(TOOL 5 )\r\nPPTABLE\r\nN1 G49  G80  G40  G17\r\n"
    "N2 G00  G55  G90\r\nN30 M30\r\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void expect_report(const ProgramRun& run, const std::string& class_name,
                   const std::string& message) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], "Application Error");
  const std::string head = "Exception " + class_name + " in module " + kModule + " at ";
  EXPECT_TRUE(lines[1].starts_with(head) && lines[1].size() == head.size() + 9 &&
              lines[1].find_first_not_of("0123456789ABCDEF", head.size()) == head.size() + 8 &&
              lines[1].back() == '.')
      << lines[1];
  EXPECT_EQ(lines[2], message);
}

void expect_silent_success(const ProgramRun& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_ino;
}

TEST(Program, RewritesTheFileInPlaceSilently) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", kProgram);
  expect_silent_success(dir.shell(zarvo("part.nc")));
  EXPECT_EQ(read_file(dir / "part.nc"), kRewritten);
  EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
}

TEST(Program, PathIsTakenAsItStands) {
  ScratchDirectory dir;
  const std::string name = "-x Teil \xC3\xBC 'q' \"d\".nc";
  write_file(dir / name, kProgram);
  expect_silent_success(dir.shell(zarvo(name) + " ignored-second-argument"));
  EXPECT_EQ(read_file(dir / name), kRewritten);
  EXPECT_EQ(dir.names(), std::set<std::string>{name});
}

TEST(Program, NoFileMeansNothingToDo) {
  ScratchDirectory dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  fs::create_directory_symlink("folder", dir / "link-to-folder");
  fs::create_symlink("missing.nc", dir / "broken-link");
  const std::set<std::string> before = dir.names();

  const std::string no_argument = "timeout 20 " + shell_quoted(kZarvo);
  for (const std::string& command :
       {no_argument, zarvo(""), zarvo("missing.nc"), zarvo("folder"), zarvo("link-to-folder"),
        zarvo("broken-link"), zarvo("folder/missing/part.nc"), "timeout 20 " + zarvo("fifo")}) {
    expect_silent_success(dir.shell(command));
  }
  EXPECT_EQ(dir.names(), before);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

TEST(Program, SymlinkStaysALinkAndItsTargetIsRewritten) {
  ScratchDirectory dir;
  fs::create_directory(dir / "programs");
  write_file(dir / "programs" / "part.nc", kProgram);
  fs::create_symlink("programs/part.nc", dir / "link.nc");
  expect_silent_success(dir.shell(zarvo("link.nc")));
  EXPECT_TRUE(fs::is_symlink(dir / "link.nc"));
  EXPECT_EQ(read_file(dir / "programs" / "part.nc"), kRewritten);
  EXPECT_EQ(dir.names(), (std::set<std::string>{"link.nc", "programs"}));
}

TEST(Program, HardLinkedFileIsRewrittenUnderEveryName) {
  ScratchDirectory dir;
  write_file(dir / "a.nc", kProgram);
  fs::create_hard_link(dir / "a.nc", dir / "b.nc");
  const ino_t inode = inode_of(dir / "a.nc");
  expect_silent_success(dir.shell(zarvo("a.nc")));
  EXPECT_EQ(read_file(dir / "b.nc"), kRewritten);
  EXPECT_EQ(inode_of(dir / "a.nc"), inode);
  EXPECT_EQ(dir.names(), (std::set<std::string>{"a.nc", "b.nc"}));
}

TEST(Program, ModeAndOwnerAreKept) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", kProgram);
  ASSERT_EQ(::chmod((dir / "part.nc").c_str(), 0640), 0);
  if (running_as_root()) {
    ASSERT_EQ(::chown((dir / "part.nc").c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ::stat((dir / "part.nc").c_str(), &before);
  expect_silent_success(dir.shell(zarvo("part.nc")));
  struct stat after {};
  ::stat((dir / "part.nc").c_str(), &after);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(read_file(dir / "part.nc"), kRewritten);
}

// A directory that takes no new file: the new content is prepared elsewhere and copied over.
TEST(Program, FileInAClosedDirectoryIsRewrittenInPlace) {
  ScratchDirectory dir;
  fs::create_directory(dir / "closed");
  const fs::path part = dir / "closed" / "part.nc";
  write_file(part, kProgram);
  if (running_as_root()) {
    ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0555), 0);
  const ino_t inode = inode_of(part);
  expect_silent_success(dir.shell(as_unprivileged(zarvo("closed/part.nc"))));
  EXPECT_EQ(read_file(part), kRewritten);
  EXPECT_EQ(inode_of(part), inode);
}

TEST(Program, ReadOnlyFileIsRefusedEvenForRoot) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", kProgram);
  ASSERT_EQ(::chmod((dir / "part.nc").c_str(), 0444), 0);
  const ProgramRun run = dir.shell(zarvo("part.nc"));
  expect_report(run, "EFCreateError",
                "Cannot create file \"" + (dir / "part.nc").string() + "\". Permission denied.");
  EXPECT_EQ(read_file(dir / "part.nc"), kProgram);
  EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
}

TEST(Program, FileTheUserMayNotWriteIsRefused) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", kProgram);
  // Writable by somebody, but not by the user who runs the program.
  ASSERT_EQ(::chmod((dir / "part.nc").c_str(), running_as_root() ? 0644 : 0466), 0);
  const ProgramRun run = dir.shell(as_unprivileged(zarvo("part.nc")));
  expect_report(run, "EFCreateError",
                "Cannot create file \"" + (dir / "part.nc").string() + "\". Permission denied.");
  EXPECT_EQ(read_file(dir / "part.nc"), kProgram);
  EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
}

TEST(Program, FileTheUserMayNotReadIsRefused) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", kProgram);
  ASSERT_EQ(::chmod((dir / "part.nc").c_str(), 0200), 0);
  const ProgramRun run = dir.shell(as_unprivileged(zarvo("part.nc")));
  expect_report(run, "EFOpenError",
                "Cannot open file \"" + (dir / "part.nc").string() + "\". Permission denied.");
  ASSERT_EQ(::chmod((dir / "part.nc").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir / "part.nc"), kProgram);
}

TEST(Program, TextWithNulIsRefused) {
  ScratchDirectory dir;
  const std::string program("N1 M03\nN2\0\n", 11);
  write_file(dir / "part.nc", program);
  expect_report(dir.shell(zarvo("part.nc")), "EEncodingError",
                "Cannot rewrite file \"" + (dir / "part.nc").string() +
                    "\". It holds a NUL character (U+0000) at byte 9 and so is no text file.");
  EXPECT_EQ(read_file(dir / "part.nc"), program);
  EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
}

TEST(Program, FailedWriteLeavesTheFileAsItWas) {
  ScratchDirectory dir;
  std::string program;
  while (program.size() < 256 * 1024)
    program += "N10 G01 X12.5 Y-3.25 F500 M03\n";
  write_file(dir / "part.nc", program);
  // A file-size limit makes the write fail with EFBIG once SIGXFSZ is ignored.
  const ProgramRun run =
      dir.shell("sh -c " + shell_quoted("trap '' XFSZ; ulimit -f 64; exec " + zarvo("part.nc")));
  expect_report(run, "EWriteError", "Stream write error.");
  EXPECT_EQ(read_file(dir / "part.nc"), program);
  EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
}

TEST(Program, ExhaustedMemoryIsReported) {
  ScratchDirectory dir;
  const std::string program = "N1\n(" + std::string(96 << 20, 'x') + ")\n";
  write_file(dir / "part.nc", program);
#if defined(ZARVO_SANITIZED)
  // The sanitizers' shadow memory does not fit under an address-space limit; cap single
  // allocations instead.
  const std::string limited =
      "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=32 " + zarvo("part.nc");
#else
  const std::string limited = "sh -c " + shell_quoted("ulimit -v 98304; exec " + zarvo("part.nc"));
#endif
  ProgramRun run = dir.shell(limited);
#if defined(ZARVO_SANITIZED)
  // The sanitizer says so too, on lines of its own.
  std::string report;
  for (const std::string& line : lines_of(run.err)) {
    if (!line.starts_with("==")) report += line + "\n";
  }
  run.err = report;
#endif
  expect_report(run, "EOutOfMemory", "Out of memory.");
  EXPECT_EQ(read_file(dir / "part.nc"), program);
  EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
}

}  // namespace
}  // namespace zarvo::testing
