// The in-place save, shared by the platforms. Where the new content cannot be renamed over the
// file (it has other names, its folder takes no new file, a new file could not carry its owner
// or attributes, the system refuses the rename), it is copied over the file itself, which keeps
// everything of the file but its content. The old content is set aside in a named backup first,
// so that a failure puts it back and a crash leaves it on disk.
#pragma once

#include <cstddef>
#include <span>

namespace zarvo::platform {

// An open file as the copy uses it; each platform wraps its handles in one. Every failure
// raises EWriteError: the copy is part of the save.
class CopyFile {
 public:
  virtual ~CopyFile() = default;
  // Reading and writing start again at the beginning.
  virtual void rewind() = 0;
  // Up to buffer.size() bytes; 0 only at the end.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
  virtual void write(std::span<const std::byte> bytes) = 0;
  // Ends the file where the last write ended.
  virtual void cut_here() = 0;
  // The content, and the file's name where it has one, are on disk when this returns.
  virtual void sync() = 0;
};

// The file that holds the old content while the file is being overwritten. It takes its name
// as a backup only once it holds the whole old content on disk, so that a backup found after a
// crash is always whole.
class BackupFile : public CopyFile {
 public:
  // Gives the synced backup its name, and puts that name on disk.
  virtual void seal() = 0;
  // Removes the file; a failure to do so cannot be helped and is not reported.
  virtual void remove() noexcept = 0;
};

// Copies the old content of `target` into `backup`, syncs and seals it, then copies
// `new_content` over `target` and syncs that. Should the copy fail, the old content is copied
// back before the failure goes on. The backup is removed unless the file may be torn: then it
// is left where it is, the whole old program in it.
void copy_in_place(CopyFile& new_content, CopyFile& target, BackupFile& backup);

}  // namespace zarvo::platform
