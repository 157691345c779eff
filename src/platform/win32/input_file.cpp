// The NC file being read, on Windows.
#include <windows.h>

#include <algorithm>
#include <string>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "platform/win32/input_file.hpp"
#include "platform/win32/system.hpp"

namespace zarvo::platform {

// Opens the file for reading while letting others read it but not write it, then keeps its
// identity and size for the later commit. The full path is formed first, so every error message
// can name the file. Any failure raises EFOpenError.
InputFile::InputFile(const std::filesystem::path& path)
    : handle_(new Handle{path, full_path_name(path)}) {
  Handle& file = *handle_;
  // Others may read the file meanwhile; nobody may write it.
  file.file =
      UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.file.valid()) refuse(EFOpenError, "Cannot open", file.full_path, GetLastError());
  // Pipes and character devices open as well; only a disk file is accepted.
  if (GetFileType(file.file.get()) != FILE_TYPE_DISK) {
    raise(EFOpenError, file_error_message("Cannot open", file.full_path, "It is no regular file"));
  }
  // The volume serial number and file index stored here are what same_file later compares at the
  // commit. The size stored here is what size() reports.
  if (!GetFileInformationByHandle(file.file.get(), &file.information))
    refuse(EFOpenError, "Cannot open", file.full_path, GetLastError());
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(std::span<std::byte> buffer) {
  // ReadFile takes a DWORD count, so capping a request at 2^30 bytes keeps the cast from cutting
  // down a larger span.
  constexpr std::size_t kLargestRequest = std::size_t{1} << 30;
  Handle& file = *handle_;
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kLargestRequest));
  if (!ReadFile(file.file.get(), buffer.data(), wanted, &got, nullptr)) {
    refuse(EReadError, "Cannot read", file.full_path, GetLastError());
  }
  file.total_read += got;
  // A file cut short under our feet must not be saved cut short.
  if (got == 0 && !buffer.empty() && file.total_read < file.size()) {
    raise(EReadError, file_error_message("Cannot read", file.full_path,
                                         "It ended after " + std::to_string(file.total_read) +
                                             " of its " + std::to_string(file.size()) + " bytes"));
  }
  // Returns 0 only at the end of the data, as ByteSource requires.
  return got;
}

// This is the size taken at the open, not the file's current size.
std::uint64_t InputFile::size() const {
  return handle_->size();
}

const std::string& InputFile::full_path() const {
  return handle_->full_path;
}

}  // namespace zarvo::platform
