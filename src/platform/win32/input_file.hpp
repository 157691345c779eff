// The open NC file, as the replacement of its content sees it.
#pragma once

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
  std::uint64_t size = 0;
  std::uint64_t total_read = 0;
};

}  // namespace zarvo::platform
