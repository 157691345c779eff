// What the program needs of the operating system, one implementation per platform (posix/,
// win32/). The platform's failures are raised here as the program's errors (error/error.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "stream/byte_stream.hpp"
#include "text/code_page.hpp"

namespace zarvo::platform {

// Prepares the process before anything else runs: a failure to write (a full disk, a file-size
// limit, a closed standard error) must end in the failure report, not in a signal.
void prepare_process();

// The first command-line argument, unchanged; empty when there is none.
std::filesystem::path first_argument(int argc, char** argv);

// True for an existing regular file, links followed, and for a path that the system fails to
// examine for another reason than its absence (the open then reports the failure). Files of
// pseudo file systems (kernel settings and the like) are no NC program. The test changes
// nothing.
bool file_exists(const std::filesystem::path& path);

// How text without a byte-order mark is read and written: the system's code page.
AnsiCodePage ansi_code_page();

// The full path for messages, in UTF-8; empty when the system cannot form one.
std::string full_path_name(const std::filesystem::path& path);

// The NC file, opened for reading: the path is resolved once, and every later step of the save
// concerns the very file that was opened. Raises EFOpenError when the system refuses the open,
// or when another process holds the file open for writing or is rewriting it.
class InputFile final : public ByteSource {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Raises EReadError when the system refuses the read, or when the file ends before the size
  // it had at the open.
  std::size_t read(std::span<std::byte> buffer) override;
  std::uint64_t size() const;
  // The full path, for messages.
  const std::string& full_path() const;

 private:
  friend class Replacement;
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The new content of the NC file. It goes to a temporary file and replaces the file's content
// only on commit(), so that a failure at any point leaves the NC file as it was. The
// constructor refuses, with EFCreateError, a file that may not be written, read-only ones
// included.
class Replacement final : public ByteSink {
 public:
  explicit Replacement(InputFile& file);
  ~Replacement() override;  // removes the temporary file unless committed
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Raises EWriteError when the system takes no byte.
  void write(std::span<const std::byte> bytes) override;
  // Renames the new file over the old one where it can carry the old one's identity; otherwise
  // copies the new content over the old in place, with a named backup until it is on disk.
  // Refuses, leaving the file as it was, when the name no longer leads to the file that was
  // read (EFCreateError) or another process now holds it open for writing, or has written it
  // since it was opened (EFOpenError).
  void commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct CodeLocation {
  std::string_view module_name;  // file name of the module, without directories
  std::uintptr_t offset;         // the address less the module's load address
};

// The module that holds a code address; without one, the program's own file and the
// address less 0x1000. Allocates nothing, so that it works when memory has run out.
CodeLocation locate_code(const void* address);

// Shows the failure report: the caption and the text with its CR LF line ends.
void show_failure_report(std::string_view caption, std::string_view text);

}  // namespace zarvo::platform
