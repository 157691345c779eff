// The program end to end on real files: what it rewrites, what it leaves alone, and how each
// failure ends (the report on standard error, exit status 1, the NC file unchanged, no
// temporary file left).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/xattr.h>

#include <optional>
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

struct stat status_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

ino_t inode_of(const fs::path& path) {
  return status_of(path).st_ino;
}

// An extended attribute's value; nothing when the file has none of that name.
std::optional<std::string> attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

void set_attribute(const fs::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

// An ACL as the system stores it in system.posix_acl_access or _default (what setfacl writes):
// a version, then entries of a tag, permissions (4 2 1) and a user or group.
struct AclEntry {
  std::uint16_t tag;  // 1 the owner, 2 a user, 4 the group, 8 a group, 0x10 the mask, 0x20 others
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;
};

std::string acl(std::initializer_list<AclEntry> entries) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
      bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return bytes;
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
        zarvo("broken-link"), zarvo("folder/missing/part.nc"), "timeout 20 " + zarvo("fifo"),
        zarvo("/proc/self/comm")}) {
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
  // The new content and the backup of the old go there.
  fs::create_directory(dir / "scratch");
  fs::permissions(dir / "scratch", fs::perms::all);
  const ino_t inode = inode_of(part);
  expect_silent_success(dir.shell("TMPDIR=" + shell_quoted((dir / "scratch").string()) + " " +
                                  as_unprivileged(zarvo("closed/part.nc"))));
  EXPECT_EQ(read_file(part), kRewritten);
  EXPECT_EQ(inode_of(part), inode);
  EXPECT_TRUE(fs::is_empty(dir / "scratch"));
}

// Set-ID bits, an ACL that gives a user more than the group has, an attribute of the CAM
// system's and file capabilities: a new file carries them all, and the copy in place keeps
// them, also where the write clears them (set-ID bits, when the owner is not root).
TEST(Program, IdentityIsKeptWhicheverWayTheFileIsSaved) {
  for (const bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "copied in place" : "renamed");
    ScratchDirectory dir;
    const fs::path part = dir / "part.nc";
    write_file(part, kProgram);
    if (hard_link) fs::create_hard_link(part, dir / "other.nc");
    if (running_as_root()) {
      ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
    }
    set_attribute(part, "system.posix_acl_access",
                  acl({{1, 7}, {2, 7, 4242}, {4, 5}, {0x10, 7}, {0x20, 5}}));
    ASSERT_EQ(::chmod(part.c_str(), 06775), 0);
    set_attribute(part, "user.cam.origin", "CAM 7");
    // File capabilities, which every write clears and only root may set.
    const std::string capabilities("\x01\x00\x00\x02\x00\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    if (running_as_root()) set_attribute(part, "security.capability", capabilities);
    const struct stat before = status_of(part);
    const std::optional<std::string> acl_before = attribute(part, "system.posix_acl_access");
    expect_silent_success(dir.shell(zarvo("part.nc")));
    const struct stat after = status_of(part);
    EXPECT_EQ(read_file(part), kRewritten);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(attribute(part, "system.posix_acl_access"), acl_before);
    EXPECT_EQ(attribute(part, "user.cam.origin"), "CAM 7");
    if (running_as_root()) {
      EXPECT_EQ(attribute(part, "security.capability"), capabilities);
    }
    EXPECT_EQ(after.st_ino == before.st_ino, hard_link);
  }
}

// Every new file in a folder gets the folder's default ACL; the rewritten file must not gain
// one that the old file did not have.
TEST(Program, FoldersDefaultAclDoesNotReachTheFile) {
  ScratchDirectory dir;
  const fs::path part = dir / "part.nc";
  write_file(part, kProgram);
  ASSERT_EQ(::chmod(part.c_str(), 0640), 0);
  set_attribute(dir.path(), "system.posix_acl_default",
                acl({{1, 7}, {2, 7, 4242}, {4, 5}, {0x10, 7}, {0x20, 5}}));
  const struct stat before = status_of(part);
  expect_silent_success(dir.shell(zarvo("part.nc")));
  EXPECT_EQ(read_file(part), kRewritten);
  EXPECT_EQ(status_of(part).st_mode, before.st_mode);
  EXPECT_EQ(attribute(part, "system.posix_acl_access"), std::nullopt);
}

// Where a new file could not carry the old one's owner or group, or could not take its name,
// the file is copied in place: inode, owner, group and mode stay.
TEST(Program, FileThatNoNewFileMayReplaceIsCopiedInPlace) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a file to another user";
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {"root's file in a sticky folder", 01777, 0, 0, 0666},
      {"a group that the user is not in", 0777, 65534, 0, 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    const fs::path part = dir / "part.nc";
    write_file(part, kProgram);
    ASSERT_EQ(::chown(part.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(part.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
    const struct stat before = status_of(part);
    expect_silent_success(dir.shell(as_unprivileged(zarvo("part.nc"))));
    const struct stat after = status_of(part);
    EXPECT_EQ(read_file(part), kRewritten);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
  }
}

// A file mounted on its own name refuses the rename (EBUSY): it is copied in place.
TEST(Program, FileMountedOnItsOwnIsCopiedInPlace) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", "under the mount\n");
  write_file(dir / "mounted.nc", kProgram);
  // A mount namespace of the run's own, gone with it.
  const std::string unshare = running_as_root() ? "unshare -m " : "unshare -rm ";
  if (dir.shell(unshare + "true").status != 0) GTEST_SKIP() << "no mount namespace here";
  expect_silent_success(dir.shell(
      unshare + "sh -c " + shell_quoted("mount --bind mounted.nc part.nc && " + zarvo("part.nc"))));
  EXPECT_EQ(read_file(dir / "mounted.nc"), kRewritten);
  EXPECT_EQ(read_file(dir / "part.nc"), "under the mount\n");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"mounted.nc", "part.nc"}));
}

// The names of the files that the save makes beside the file do not grow with its name.
TEST(Program, NameOfTheLongestLengthIsRewritten) {
  for (const bool hard_link : {false, true}) {
    ScratchDirectory dir;
    const std::string name = std::string(252, 'n') + ".nc";
    write_file(dir / name, kProgram);
    if (hard_link) fs::create_hard_link(dir / name, dir / "other.nc");
    expect_silent_success(dir.shell(zarvo(name)));
    EXPECT_EQ(read_file(dir / name), kRewritten);
    EXPECT_EQ(dir.names().size(), hard_link ? 2u : 1u);
  }
}

// A name that may not be examined (its folder may be read but not searched) but that its
// folder lists is a file, whose open is then refused; a folder listed there is none.
TEST(Program, FileInAFolderThatMayNotBeSearchedIsReported) {
  ScratchDirectory dir;
  fs::create_directory(dir / "listed");
  fs::create_directory(dir / "listed" / "sub");
  write_file(dir / "listed" / "part.nc", kProgram);
  ASSERT_EQ(::chmod((dir / "listed").c_str(), 0444), 0);
  expect_report(
      dir.shell(as_unprivileged(zarvo("listed/part.nc"))), "EFOpenError",
      "Cannot open file \"" + (dir / "listed" / "part.nc").string() + "\". Permission denied.");
  expect_silent_success(dir.shell(as_unprivileged(zarvo("listed/sub"))));
  expect_silent_success(dir.shell(as_unprivileged(zarvo("listed/missing.nc"))));
  ASSERT_EQ(::chmod((dir / "listed").c_str(), 0755), 0);
  EXPECT_EQ(read_file(dir / "listed" / "part.nc"), kProgram);
}

// A CAM system still writing the file, or another run of ours on it: refused at once, the file
// unchanged.
TEST(Program, FileInUseIsRefused) {
  const struct {
    const char* name;
    int flags;
    bool lock;
  } holders[] = {{"open for writing elsewhere", O_WRONLY, false},
                 {"locked by another run", O_RDONLY, true}};
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    ScratchDirectory dir;
    write_file(dir / "part.nc", kProgram);
    const int held = ::open((dir / "part.nc").c_str(), holder.flags | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (holder.lock) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    const ProgramRun run = dir.shell(zarvo("part.nc"));
    ::close(held);
    expect_report(run, "EFOpenError",
                  "Cannot open file \"" + (dir / "part.nc").string() +
                      "\". It is in use by another process.");
    EXPECT_EQ(read_file(dir / "part.nc"), kProgram);
    EXPECT_EQ(dir.names(), std::set<std::string>{"part.nc"});
  }
}

// A folder watcher that runs a post-processor when a file is closed after writing must not be
// set off again by the run: the old file is never opened for writing, and the new one has
// another name until it is closed.
TEST(Program, RenameRaisesNoCloseAfterWritingOnTheFile) {
  ScratchDirectory dir;
  write_file(dir / "part.nc", kProgram);
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, dir.path().c_str(), IN_CLOSE_WRITE), 0);
  const int on_file = ::inotify_add_watch(watcher, (dir / "part.nc").c_str(), IN_CLOSE_WRITE);
  ASSERT_GE(on_file, 0);
  expect_silent_success(dir.shell(zarvo("part.nc")));
  EXPECT_EQ(read_file(dir / "part.nc"), kRewritten);
  unsigned on_the_name = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watcher, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const bool named =
          event->wd == on_file || (event->len > 0 && event->name == std::string("part.nc"));
      // The watch on the old file also ends (IN_IGNORED) when the rename removes the file.
      on_the_name += named && (event->mask & IN_CLOSE_WRITE) != 0;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watcher);
  EXPECT_EQ(on_the_name, 0u);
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
  // A file-size limit makes the write fail with EFBIG: the program itself ignores SIGXFSZ.
  const ProgramRun run =
      dir.shell("sh -c " + shell_quoted("ulimit -f 64; exec " + zarvo("part.nc")));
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
