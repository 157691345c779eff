// The new content of the NC file on POSIX systems. It goes to a temporary file beside the file
// (where the folder takes none, to a nameless one in $TMPDIR or /tmp); the commit renames it
// over the file where a new file can carry all of the file's identity, and copies it in place
// otherwise. Each step goes through the folder opened with the file, and checks that the name
// still leads to the file that was read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/identity.hpp"
#include "platform/posix/in_place.hpp"
#include "platform/posix/input_file.hpp"

namespace zarvo::platform {
namespace {

using posix::Descriptor;
using posix::OwnName;
using posix::retrying;

// A rename (or link) that the system refuses for a reason that writing in place does not share:
// a sticky folder, a file mounted on its own, another file system.
bool refused_for_a_new_file(int error) {
  return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

}  // namespace

struct Replacement::State {
  InputFile::Handle& input;
  Descriptor file;       // the temporary file
  OwnName name;          // its name beside the NC file, while it has one
  bool beside = false;   // in the NC file's folder, so that it may be renamed over the file
  struct stat named {};  // its status when it was given its name

  explicit State(InputFile::Handle& input) : input(input) {}
  ~State() { remove_name(); }

  int folder() const { return input.directory.get(); }

  [[noreturn]] void refuse_create(int error) const {
    posix::refuse(EFCreateError, "Cannot create", input.full_path, error);
  }

  void remove_name() {
    if (!name.empty()) ::unlinkat(folder(), name.c_str(), 0);
    name.clear();
  }

  void refuse_unless_writable() const {
    // No write permission bit at all is the read-only attribute of this platform: refused even
    // for root, who could write the file anyway.
    if ((input.opened.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) refuse_create(EACCES);
    // Asked, not tried: a file opened for writing tells those who watch it that it was written.
    if (::faccessat(folder(), input.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      refuse_create(errno);
  }

  void create() {
    file.reset(posix::create_temporary(folder(), input.name, name));
    beside = bool(file);
    if (beside) return;
    if (!posix::is_refusal(errno)) refuse_create(errno);
    // The folder takes no new file: the content waits elsewhere for its copy in place.
    const Descriptor scratch(retrying(
        [] { return ::open(posix::scratch_directory(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    OwnName scratch_name;
    if (scratch) file.reset(posix::create_temporary(scratch.get(), input.name, scratch_name));
    if (!file) refuse_create(errno);
    if (!scratch_name.empty()) ::unlinkat(scratch.get(), scratch_name.c_str(), 0);
  }

  // True when the new file has taken the file's name; false when the system refuses the link or
  // the rename for a reason that writing in place does not share.
  bool rename_over_the_file() {
    posix::sync_file(file.get());
    input.refuse_if_written_elsewhere();
    if (!give_name()) return false;
    if (::fstat(file.get(), &named) != 0 || !file.close()) posix::refuse_write();
    input.refuse_unless_named(EFCreateError, "Cannot create");
    if (retrying([&] {
          return ::renameat(folder(), name.c_str(), folder(), input.name.c_str());
        }) != 0) {
      if (!refused_for_a_new_file(errno)) refuse_create(errno);
      reopen();
      return false;
    }
    name.clear();
    // The new content is in place: a folder that cannot be synced changes nothing of that.
    posix::sync_directory(folder());
    return true;
  }

  // Gives a nameless temporary file a short name beside the NC file, whatever the length of the
  // file's own name. False when the system refuses the link as it would refuse a rename.
  bool give_name() {
    if (!name.empty()) return true;
    const bool linked = posix::link_under_own_name(file.get(), folder(), input.name, ".tmp", name);
    if (linked || refused_for_a_new_file(errno)) return linked;
    refuse_create(errno);
  }

  // The temporary file again, closed for the rename, to be copied in place after all.
  void reopen() {
    Descriptor again(retrying([&] {
      return ::openat(folder(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat status {};
    if (!again || ::fstat(again.get(), &status) != 0) refuse_create(errno);
    if (!posix::same_file(status, named)) input.refuse_as_replaced(EFCreateError, "Cannot create");
    file = std::move(again);
  }

  void copy_in_place(const struct stat& original) {
    // From here on the new content is only read: it needs no name.
    remove_name();
    input.refuse_if_written_elsewhere();
    const Descriptor target(retrying([&] {
      return ::openat(folder(), input.name.c_str(),
                      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat status {};
    if (!target || ::fstat(target.get(), &status) != 0) refuse_create(errno);
    input.refuse_unless_opened(status, EFCreateError, "Cannot create");
    posix::copy_into(file.get(), target.get(), folder(), input.name, original.st_mode,
                     input.full_path);
  }
};

Replacement::Replacement(InputFile& file) : state_(std::make_unique<State>(*file.handle_)) {
  state_->refuse_unless_writable();
  state_->create();
}

Replacement::~Replacement() = default;

void Replacement::write(std::span<const std::byte> bytes) {
  posix::write_all(state_->file.get(), bytes);
}

void Replacement::commit() {
  State& state = *state_;
  struct stat original {};
  if (::fstat(state.input.file.get(), &original) != 0) state.refuse_create(errno);
  // A rename would leave the old content under the file's other names.
  const bool may_rename = state.beside && original.st_nlink == 1 &&
                          posix::copy_identity(state.input.file.get(), state.file.get(), original);
  if (may_rename && state.rename_over_the_file()) return;
  state.copy_in_place(original);
}

}  // namespace zarvo::platform
