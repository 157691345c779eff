// The new content of the NC file on Windows, and the commit that puts it in the file's place:
// the new file moved over the old one, or, where that cannot be, copied over the old file in
// place, with the old content in a named backup until the new is on disk.
#include <windows.h>
// The system's CopyFileA and CopyFileW go by the name of the in-place copy's CopyFile.
#undef CopyFile

#include <algorithm>
#include <string>

#include "error/error.hpp"
#include "platform/in_place_copy.hpp"
#include "platform/platform.hpp"
#include "platform/win32/file_names.hpp"
#include "platform/win32/input_file.hpp"
#include "platform/win32/system.hpp"

namespace zarvo::platform {
namespace {

constexpr std::size_t kLargestRequest = std::size_t{1} << 30;

[[noreturn]] void refuse_write() {
  raise(EWriteError, std::string(kWriteErrorMessage));
}

void write_all(HANDLE file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto wanted = static_cast<DWORD>(std::min(bytes.size(), kLargestRequest));
    if (!WriteFile(file, bytes.data(), wanted, &written, nullptr) || written == 0) refuse_write();
    bytes = bytes.subspan(written);
  }
}

void flush(HANDLE file) {
  if (!FlushFileBuffers(file)) refuse_write();
}

// A file made for this run, by name and handle. Going out of scope closes it; only remove()
// removes it, for a backup must outlast a failure that leaves the NC file torn.
struct MadeFile {
  std::wstring name;  // empty once removed, or once it is the NC file's
  UniqueHandle handle;
  bool beside = false;  // in the NC file's folder, not in the temporary folder

  void remove() noexcept {
    handle.close();
    if (!name.empty()) DeleteFileW(name.c_str());
    name.clear();
  }
};

// The user's temporary folder with its closing backslash; empty when the system has none.
std::wstring temporary_folder() {
  wchar_t folder[MAX_PATH + 2];
  const DWORD length = GetTempPathW(std::size(folder), folder);
  if (length == 0 || length >= std::size(folder)) return {};
  return std::wstring(folder, length);
}

// The folder of a path with its closing backslash, and the name in it; without a backslash,
// no folder and the whole path.
std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}
std::wstring_view file_name_of(const std::wstring& path) {
  return std::wstring_view(path).substr(path.find_last_of(L'\\') + 1);
}

// Calls `make` with names of our own for `file_name` in `folder`, numbered in turn, while the
// name is taken (names left by a killed run may hold a backup: they are skipped, not reused).
// 0 once `make` made something of a name, which is then in `name`; else the system's error.
template <class Make>
DWORD under_own_name(const std::wstring& folder, std::wstring_view file_name,
                     std::wstring_view extension, std::wstring& name, Make make) {
  constexpr unsigned kTries = 100;
  const DWORD process = GetCurrentProcessId();
  DWORD error = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0;
       attempt < kTries && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
       ++attempt) {
    // Named before it exists, so that nothing needs memory between its making and its clean-up.
    name = folder + scratch_name(file_name, process, attempt, extension);
    error = make(name);
  }
  if (error != ERROR_SUCCESS) name.clear();
  return error;
}

// Creates a new file in `folder`, named after `file_name`; 0, or the system's error.
DWORD create_in(const std::wstring& folder, std::wstring_view file_name,
                std::wstring_view extension, MadeFile& made) {
  return under_own_name(folder, file_name, extension, made.name, [&](const std::wstring& name) {
    // Nobody else may open it; it may be moved while open, as the commit moves it.
    made.handle =
        UniqueHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    return made.handle.valid() ? ERROR_SUCCESS : GetLastError();
  });
}

// Creates a new file beside `target` where its folder takes one, else in the user's temporary
// folder; where neither does, refuses with the error of the target's folder.
void create_scratch(const std::wstring& target, std::string_view full_path,
                    std::wstring_view extension, MadeFile& made) {
  const std::wstring_view file_name = file_name_of(target);
  const DWORD error = create_in(folder_of(target), file_name, extension, made);
  made.beside = error == ERROR_SUCCESS;
  if (made.beside) return;
  const std::wstring folder = temporary_folder();
  if (folder.empty() || create_in(folder, file_name, extension, made) != ERROR_SUCCESS)
    refuse(EFCreateError, "Cannot create", full_path, error);
}

// A handle as the in-place copy uses it.
template <class Interface>
class HandleCopyFile : public Interface {
 public:
  explicit HandleCopyFile(HANDLE file) : file_(file) {}

  void rewind() override {
    if (!SetFilePointerEx(file_, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) refuse_write();
  }
  std::size_t read(std::span<std::byte> buffer) override {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kLargestRequest));
    if (!ReadFile(file_, buffer.data(), wanted, &got, nullptr)) refuse_write();
    return got;
  }
  void write(std::span<const std::byte> bytes) override { write_all(file_, bytes); }
  void cut_here() override {
    if (!SetEndOfFile(file_)) refuse_write();
  }
  void sync() override { flush(file_); }

 private:
  HANDLE file_;
};

// The backup: made as a ".tmp" file, renamed ".bak" once it holds the whole old content on
// disk, so that a backup found after a crash is always whole.
class Backup final : public HandleCopyFile<BackupFile> {
 public:
  Backup(MadeFile& file, std::wstring_view file_name)
      : HandleCopyFile(file.handle.get()), file_(file), file_name_(file_name) {}

  void seal() override {
    std::wstring sealed;
    const DWORD error = under_own_name(
        folder_of(file_.name), file_name_, L".bak", sealed, [&](const std::wstring& name) {
          return MoveFileExW(file_.name.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)
                     ? ERROR_SUCCESS
                     : GetLastError();
        });
    if (error != ERROR_SUCCESS) refuse_write();
    file_.name = std::move(sealed);
  }
  void remove() noexcept override { file_.remove(); }

 private:
  MadeFile& file_;
  std::wstring_view file_name_;
};

// The NC file, open for writing.
struct OpenTarget {
  UniqueHandle handle;
  DWORD links;  // its number of names
};

}  // namespace

struct Replacement::State {
  InputFile::Handle& input;
  std::wstring target;  // the file that was opened, by its own path: a link stays a link
  MadeFile temporary;   // the new content

  explicit State(InputFile::Handle& input) : input(input) {}
  ~State() { temporary.remove(); }

  // The path as given where the system cannot tell the opened file's own.
  void resolve_target() {
    target = input.path.native();
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(input.file.get(), nullptr, 0, flags);
    if (size == 0) return;
    std::wstring final_path(size, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(input.file.get(), final_path.data(), size, flags);
    if (length == 0 || length >= size) return;
    final_path.resize(length);
    target = std::move(final_path);
  }

  // Asked by name: Wine, for one, tells a hidden file by its name alone.
  void refuse_protected_file() const {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      refuse(EFCreateError, "Cannot create", input.full_path, GetLastError());
    constexpr DWORD kProtected =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((attributes & kProtected) != 0)
      refuse(EFCreateError, "Cannot create", input.full_path, ERROR_ACCESS_DENIED);
  }

  // The file, open for this process alone, once its name is found to lead still to the file
  // that was read. Asked only at the commit: until the input is closed, our own read handle,
  // which lets nobody write, would stand in the way.
  OpenTarget open_target() const {
    UniqueHandle file(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD error = GetLastError();
      if (error == ERROR_SHARING_VIOLATION)
        refuse(EFOpenError, "Cannot open", input.full_path, error);
      refuse(EFCreateError, "Cannot create", input.full_path, error);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information))
      refuse(EFCreateError, "Cannot create", input.full_path, GetLastError());
    if (!same_file(information, input.information)) {
      raise(EFCreateError, file_error_message("Cannot create", input.full_path,
                                              "It is no longer the file that was read"));
    }
    return {std::move(file), information.nNumberOfLinks};
  }

  // A move is atomic: the file holds the old program or the whole new one. False, with the
  // file as it was, where a move cannot serve: the new file is not in the file's folder, the
  // file has other names, which would keep the old content, or the system refuses the move
  // (the file may be written, but not replaced). ReplaceFileW would also carry over the old
  // file's security settings, but where it fails half-way it can leave the old file under
  // another name; losing no program comes first. The file is checked last, just before the
  // move, which goes by its name.
  bool move_over_target() {
    if (!temporary.beside) return false;
    flush(temporary.handle.get());
    if (open_target().links > 1) return false;
    if (!MoveFileExW(temporary.name.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return false;
    }
    temporary.name.clear();  // the NC file's name now
    temporary.handle.close();
    return true;
  }

  // Keeps everything of the file but its content.
  void copy_over_target() {
    const OpenTarget file = open_target();
    MadeFile backup;
    create_scratch(target, input.full_path, L".tmp", backup);
    HandleCopyFile<CopyFile> new_content(temporary.handle.get());
    HandleCopyFile<CopyFile> old_file(file.handle.get());
    Backup old_content(backup, file_name_of(target));
    copy_in_place(new_content, old_file, old_content);
  }
};

Replacement::Replacement(InputFile& file) : state_(std::make_unique<State>(*file.handle_)) {
  State& state = *state_;
  state.resolve_target();
  state.refuse_protected_file();
  create_scratch(state.target, state.input.full_path, L".tmp", state.temporary);
}

Replacement::~Replacement() = default;

void Replacement::write(std::span<const std::byte> bytes) {
  write_all(state_->temporary.handle.get(), bytes);
}

void Replacement::commit() {
  State& state = *state_;
  // Our own read handle lets nobody write the file.
  state.input.file.close();
  if (!state.move_over_target()) state.copy_over_target();
}

}  // namespace zarvo::platform
