// The in-place save's copy: whatever step fails, the file ends whole (old or new), or the backup
// is kept with the whole old content.
#include "platform/in_place_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "error/error.hpp"

namespace zarvo::platform {
namespace {

// A file in memory, written in small pieces, whose n-th write or sync can be made to fail.
class MemoryFile : public BackupFile {
 public:
  explicit MemoryFile(std::string content = {}) : content_(std::move(content)) {}

  void rewind() override { position_ = 0; }
  std::size_t read(std::span<std::byte> buffer) override {
    const std::size_t count = std::min({buffer.size(), content_.size() - position_, kPiece});
    std::memcpy(buffer.data(), content_.data() + position_, count);
    position_ += count;
    return count;
  }
  void write(std::span<const std::byte> bytes) override {
    fail_if(write_failure_);
    content_.replace(position_, bytes.size(), reinterpret_cast<const char*>(bytes.data()),
                     bytes.size());
    position_ += bytes.size();
  }
  void cut_here() override { content_.resize(position_); }
  void sync() override { fail_if(sync_failure_); }
  void seal() override {
    fail_if(seal_failure_);
    sealed_content_ = content_;
    sealed_ = true;
  }
  void remove() noexcept override { removed_ = true; }

  const std::string& content() const { return content_; }
  bool removed() const { return removed_; }
  bool sealed() const { return sealed_; }
  // What it held when it was sealed.
  const std::string& sealed_content() const { return sealed_content_; }
  // The n-th write (or sync, or seal) from now on fails, and with `for_good` every later one too.
  void fail_write(int n, bool for_good = false) { write_failure_ = {n, for_good}; }
  void fail_sync(int n, bool for_good = false) { sync_failure_ = {n, for_good}; }
  void fail_seal() { seal_failure_ = {1, false}; }

 private:
  static constexpr std::size_t kPiece = 3;

  struct Failure {
    int left = 0;
    bool for_good = false;
  };

  static void fail_if(Failure& failure) {
    if (failure.left > 0 && --failure.left == 0) {
      if (failure.for_good) failure.left = 1;
      raise(EWriteError, std::string(kWriteErrorMessage));
    }
  }

  std::string content_;
  std::size_t position_ = 0;
  Failure write_failure_;
  Failure sync_failure_;
  Failure seal_failure_;
  std::string sealed_content_;
  bool sealed_ = false;
  bool removed_ = false;
};

const std::string kOld = "N1 M03\r\nN2 (A)\r\nN3 G00 X1 Y2\r\n";
const std::string kNew = "N1 M04\r\n(A)\r\n";

TEST(CopyInPlace, NewContentReplacesTheOldAndTheBackupGoes) {
  MemoryFile new_content(kNew), target(kOld), backup;
  copy_in_place(new_content, target, backup);
  EXPECT_EQ(target.content(), kNew);
  EXPECT_EQ(backup.sealed_content(), kOld);
  EXPECT_TRUE(backup.removed());
}

TEST(CopyInPlace, FailureLeavesTheFileWholeOrTheBackupWithTheOldContent) {
  enum class Fails { backup_write, backup_sync, backup_seal, target_write, target_sync, restore };
  // Where the old content could be put back, the backup goes; else the file may be torn, and
  // the backup stays with the whole old program. A backup is sealed only once it is whole.
  const struct {
    Fails fails;
    bool backup_sealed;
    bool backup_removed;
  } cases[] = {
      {Fails::backup_write, false, true}, {Fails::backup_sync, false, true},
      {Fails::backup_seal, false, true},  {Fails::target_write, true, true},
      {Fails::target_sync, true, true},   {Fails::restore, true, false},
  };
  for (const auto& c : cases) {
    MemoryFile new_content(kNew), target(kOld), backup;
    if (c.fails == Fails::backup_write) backup.fail_write(2);
    if (c.fails == Fails::backup_sync) backup.fail_sync(1);
    if (c.fails == Fails::backup_seal) backup.fail_seal();
    if (c.fails == Fails::target_write) target.fail_write(2);
    if (c.fails == Fails::target_sync) target.fail_sync(1);
    if (c.fails == Fails::restore) target.fail_write(2, true);
    EXPECT_THROW(copy_in_place(new_content, target, backup), Exception);
    EXPECT_EQ(backup.sealed(), c.backup_sealed);
    if (c.backup_sealed) {
      EXPECT_EQ(backup.sealed_content(), kOld);
    }
    EXPECT_EQ(backup.removed(), c.backup_removed);
    EXPECT_EQ(c.backup_removed ? target.content() : backup.content(), kOld);
  }
}

}  // namespace
}  // namespace zarvo::platform
