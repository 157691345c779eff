/*
 * Overwrites a file in place, keeping its old content in a synced, sealed backup until the new
 * content is on disk.
 */
#include "platform/in_place_copy.hpp"

#include <memory>

namespace zarvo::platform {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// Both files start over at the beginning, and cut_here drops whatever old tail outlasts the copied
// length.
void copy_whole(CopyFile& from, CopyFile& to, std::span<std::byte> block) {
  from.rewind();
  to.rewind();
  while (const std::size_t got = from.read(block))
    to.write(block.first(got));
  to.cut_here();
}

// True when the old content is back in place and on disk.
bool put_back(CopyFile& backup, CopyFile& target, std::span<std::byte> block) noexcept {
  try {
    copy_whole(backup, target, block);
    target.sync();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void copy_in_place(CopyFile& new_content, CopyFile& target, BackupFile& backup) {
  std::unique_ptr<std::byte[]> storage;
  std::span<std::byte> block;
  try {
    // Allocated inside the try, so running out of memory also removes the backup.
    storage.reset(new std::byte[kBlock]);
    block = std::span(storage.get(), kBlock);
    copy_whole(target, backup, block);
    backup.sync();
    backup.seal();
  } catch (...) {
    backup.remove();  // the file is untouched
    throw;
  }
  try {
    copy_whole(new_content, target, block);
    target.sync();
  } catch (...) {
    // If the old content could not be put back, the file may be torn, so the backup then stays on
    // disk.
    if (put_back(backup, target, block)) backup.remove();
    throw;
  }
  backup.remove();
}

}  // namespace zarvo::platform
