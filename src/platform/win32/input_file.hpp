// The open NC file, as the replacement of its content sees it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "platform/win32/system.hpp"

namespace zarvo::platform {

struct InputFile::Handle {
  Handle(const std::filesystem::path& path, std::string full_path)
      : path(path), full_path(std::move(full_path)) {}

  std::filesystem::path path;
  std::string full_path;
  UniqueHandle file;
  // Taken at the open: the file's volume and index, which tell it from any other, and its size.
  BY_HANDLE_FILE_INFORMATION information{};
  std::uint64_t total_read = 0;

  std::uint64_t size() const {
    return std::uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow;
  }
};

// True when both describe the same file.
inline bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace zarvo::platform
