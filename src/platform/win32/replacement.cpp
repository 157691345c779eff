// The new content of the NC file on Windows, and the commit that puts it in the file's place.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "platform/win32/input_file.hpp"
#include "platform/win32/system.hpp"

namespace zarvo::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse_create(const fs::path& path, DWORD error) {
  refuse(EFCreateError, "Cannot create", full_path_name(path), error);
}

void write_all(HANDLE file, std::span<const std::byte> bytes) {
  constexpr std::size_t kLargestRequest = std::size_t{1} << 30;
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto wanted = static_cast<DWORD>(std::min(bytes.size(), kLargestRequest));
    if (!WriteFile(file, bytes.data(), wanted, &written, nullptr) || written == 0) {
      raise(EWriteError, std::string(kWriteErrorMessage));
    }
    bytes = bytes.subspan(written);
  }
}

void flush(HANDLE file) {
  if (!FlushFileBuffers(file)) raise(EWriteError, std::string(kWriteErrorMessage));
}

constexpr DWORD kCopyBlock = DWORD{1} << 20;

// Copies all of `from` over `to`, both from their start, and cuts `to` to the length copied.
void copy_whole(HANDLE from, HANDLE to, std::byte* block) {
  if (!SetFilePointerEx(from, LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
      !SetFilePointerEx(to, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    raise(EWriteError, std::string(kWriteErrorMessage));
  }
  for (DWORD got = 0;;) {
    if (!ReadFile(from, block, kCopyBlock, &got, nullptr)) {
      raise(EWriteError, std::string(kWriteErrorMessage));
    }
    if (got == 0) break;
    write_all(to, std::span(block, got));
  }
  if (!SetEndOfFile(to)) raise(EWriteError, std::string(kWriteErrorMessage));
}

}  // namespace

struct Replacement::State {
  InputFile::Handle& input;
  fs::path path;           // as given, for messages
  std::wstring target;     // the file itself, links resolved
  std::wstring temporary;  // the new content's file beside it, while it exists
  HANDLE file = INVALID_HANDLE_VALUE;
  // The file has other hard links, which a rename would leave with the old content: the new
  // content is prepared first and then copied over the old.
  bool in_place = false;

  State(InputFile::Handle& input, const fs::path& path) : input(input), path(path) {}
  ~State() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!temporary.empty()) DeleteFileW(temporary.c_str());
  }

  // The file that a link leads to, so that the link stays a link; the path itself when the
  // system cannot tell.
  void resolve_target() {
    target = path.native();
    const UniqueHandle probe(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) return;
    BY_HANDLE_FILE_INFORMATION information{};
    in_place =
        GetFileInformationByHandle(probe.get(), &information) && information.nNumberOfLinks > 1;
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(probe.get(), nullptr, 0, flags);
    if (size == 0) return;
    std::wstring final_path(size, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(probe.get(), final_path.data(), size, flags);
    if (length == 0 || length >= size) return;
    final_path.resize(length);
    target = final_path;
  }

  void refuse_protected_file() {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) refuse_create(path, GetLastError());
    const DWORD kProtected =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((attributes & kProtected) != 0) refuse_create(path, ERROR_ACCESS_DENIED);
  }

  // A new file beside the target, for this run only; its path goes to `created` before the
  // file exists, so that nothing needs memory between the creation and the clean-up.
  HANDLE create_beside(DWORD flags, std::wstring& created) const {
    const std::wstring stem = target + L".zarvo-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0;; ++attempt) {
      created = stem + std::to_wstring(attempt) + L".tmp";
      const HANDLE handle = CreateFileW(created.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, flags, nullptr);
      if (handle != INVALID_HANDLE_VALUE) return handle;
      const DWORD error = GetLastError();
      created.clear();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) refuse_create(path, error);
    }
  }

  void create_temporary() { file = create_beside(FILE_ATTRIBUTE_NORMAL, temporary); }

  // The file must be writable by this user and held open by nobody, as when it is created
  // anew. Asked only now: until the input is closed, our own read handle, which lets nobody
  // write, would stand in the way.
  void refuse_file_in_use() const {
    const HANDLE probe = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) refuse_create(path, GetLastError());
    CloseHandle(probe);
  }

  // The old content is set aside first, so that a failure part-way through the copy can put
  // it back: the file is never left half-written by a failure, only by a crash.
  void copy_into_target() {
    const UniqueHandle destination(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
    if (!destination.valid()) refuse_create(path, GetLastError());
    std::wstring backup;
    const UniqueHandle old_content(
        create_beside(FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, backup));
    const std::unique_ptr<std::byte[]> block(new std::byte[kCopyBlock]);
    copy_whole(destination.get(), old_content.get(), block.get());
    try {
      copy_whole(file, destination.get(), block.get());
      flush(destination.get());
    } catch (...) {
      try {
        copy_whole(old_content.get(), destination.get(), block.get());
        flush(destination.get());
      } catch (...) {
        // Nothing more can be done; the first failure is the one to report.
      }
      throw;
    }
  }
};

Replacement::Replacement(InputFile& file)
    : state_(std::make_unique<State>(*file.handle_, file.handle_->path)) {
  state_->resolve_target();
  state_->refuse_protected_file();
  state_->create_temporary();
}

Replacement::~Replacement() = default;

void Replacement::write(std::span<const std::byte> bytes) {
  write_all(state_->file, bytes);
}

// A rename is atomic: the file holds the old program or the whole new one. ReplaceFileW would
// also carry over the old file's security settings, but where it fails half-way it can leave
// the old file under another name; losing no program comes first.
void Replacement::commit() {
  State& state = *state_;
  // Our own read handle lets nobody write the file.
  state.input.file.close();
  if (state.in_place) return state.copy_into_target();
  flush(state.file);
  const HANDLE closing = state.file;
  state.file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) raise(EWriteError, std::string(kWriteErrorMessage));
  state.refuse_file_in_use();
  if (!MoveFileExW(state.temporary.c_str(), state.target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    refuse_create(state.path, GetLastError());
  }
  state.temporary.clear();
}

}  // namespace zarvo::platform
