// What the program needs of the operating system, one implementation per platform
// (platform_posix.cpp, platform_win32.cpp). The platform's failures are raised here as the
// program's errors (error/error.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "stream/byte_stream.hpp"
#include "text/text_codec.hpp"

namespace zarvo::platform {

// The first command-line argument, unchanged; empty when there is none.
std::filesystem::path first_argument(int argc, char** argv);

// True for an existing regular file, links followed, and for a path that the system fails to
// examine for another reason than its absence (the open then reports the failure). The test
// changes nothing.
bool file_exists(const std::filesystem::path& path);

// How text without a byte-order mark is read and written: the system's code page.
AnsiCodePage ansi_code_page();

// The full path for messages, in UTF-8; empty when the system cannot form one.
std::string full_path_name(const std::filesystem::path& path);

// The NC file opened for reading. Raises EFOpenError when the system refuses the open.
class InputFile final : public ByteSource {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Raises EReadError when the system refuses the read.
  std::size_t read(std::span<std::byte> buffer) override;
  std::uint64_t size() const { return size_; }
  void close();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::uint64_t size_ = 0;
};

// The new content of the NC file. It goes to a temporary file and replaces the file only on
// commit(), so that a failure at any point leaves the NC file as it was. The constructor
// refuses, with EFCreateError, a file that may not be written, read-only ones included.
class Replacement final : public ByteSink {
 public:
  explicit Replacement(const std::filesystem::path& path);
  ~Replacement() override;  // removes the temporary file unless committed
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Raises EWriteError when the system takes no byte.
  void write(std::span<const std::byte> bytes) override;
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
