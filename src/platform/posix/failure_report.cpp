// The failure report on POSIX systems: which module holds a code address, and the report on
// standard error.
#include <link.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "platform/posix/support.hpp"

namespace zarvo::platform {
namespace {

std::string_view after_last_slash(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view program_file_name() {
  static char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return "zarvo";
  return after_last_slash(std::string_view(buffer, static_cast<std::size_t>(length)));
}

struct ModuleSearch {
  std::uintptr_t address;
  bool found = false;
  std::uintptr_t base = 0;
  const char* name = nullptr;
};

int find_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<ModuleSearch*>(data);
  std::uintptr_t lowest = UINTPTR_MAX;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    lowest = std::min(lowest, start);
    holds = holds || (search.address >= start && search.address < start + segment.p_memsz);
  }
  if (!holds) return 0;
  search.found = true;
  search.base = lowest & ~std::uintptr_t{0xFFF};
  search.name = info->dlpi_name;
  return 1;
}

}  // namespace

CodeLocation locate_code(const void* address) {
  ModuleSearch search{reinterpret_cast<std::uintptr_t>(address)};
  if (address != nullptr) ::dl_iterate_phdr(find_module, &search);
  if (!search.found) {
    const std::uintptr_t offset = search.address == 0 ? 0 : search.address - 0x1000;
    return {program_file_name(), offset};
  }
  const bool is_program = search.name == nullptr || *search.name == '\0';
  return {is_program ? program_file_name() : after_last_slash(search.name),
          search.address - search.base};
}

void show_failure_report(std::string_view caption, std::string_view text) {
  const auto put = [](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t written =
          posix::retrying([&] { return ::write(STDERR_FILENO, piece.data(), piece.size()); });
      if (written <= 0) return;
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
  };
  put(caption);
  put("\n");
  // The text's CR LF line ends become LF, as on every terminal here.
  for (std::size_t cr; (cr = text.find("\r\n")) != std::string_view::npos;
       text.remove_prefix(cr + 1)) {
    put(text.substr(0, cr));
  }
  // A report cut at its limit has lost its last line break, or the LF of it: the terminal
  // still gets one, and no CR.
  if (text.ends_with('\r')) text.remove_suffix(1);
  put(text);
  if (!text.ends_with('\n')) put("\n");
}

}  // namespace zarvo::platform
