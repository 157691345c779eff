// The platform on Windows. Every path goes through the wide (UTF-16) calls, so that any file
// name works; the program's messages are UTF-8 and become UTF-16 only for the message box.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "text/command_line.hpp"

namespace zarvo::platform {
namespace {

namespace fs = std::filesystem;

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

// The system's text for an error code, in the language that the system chooses, without the
// blanks, line breaks and full stops at its end; empty when the system has none.
std::string system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
  std::wstring_view text(buffer, buffer != nullptr ? length : 0);
  while (!text.empty() && (text.back() <= 0x20 || text.back() == L'.'))
    text.remove_suffix(1);
  return to_utf8(text);
}

[[noreturn]] void refuse(ErrorClass error_class, std::string_view what, const fs::path& path,
                         DWORD error) {
  raise(error_class, file_error_message(what, full_path_name(path), system_text(error)));
}

[[noreturn]] void refuse_create(const fs::path& path, DWORD error) {
  refuse(EFCreateError, "Cannot create", path, error);
}

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// NUL, CON, COM1 and the like are devices, not files, wherever they stand: the system expands
// them to \\.\NAME. Told without opening the device, which for a serial port could disturb a
// machine tool's connection.
bool names_a_device(const fs::path& path) {
  return full_path_name(path).starts_with("\\\\.\\");
}

// A link's target counts when it opens for reading, or is merely in use by another process.
bool target_opens(const fs::path& path) {
  const HandleCloser target{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  return target.handle != INVALID_HANDLE_VALUE || GetLastError() == ERROR_SHARING_VIOLATION;
}

// When the attributes cannot be read for another reason than a missing or invalid name (a file
// the user may not look at, say), the path's entry in its directory decides.
bool directory_entry_is_file(const fs::path& path) {
  if (path.native().find_first_of(L"*?") != std::wstring::npos) return false;  // no pattern
  WIN32_FIND_DATAW entry;
  const HANDLE search =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

// A double-byte code page through the system's conversions, flags 0 both ways as the code
// page's own text has always been read and written.
class CodePageCodec final : public TextCodec {
 public:
  explicit CodePageCodec(UINT code_page) : code_page_(code_page) {}

  void decode(std::span<const std::uint8_t> bytes, UnitBuffer<char16_t>& text) const override {
    if (bytes.empty()) return;
    const int length = checked_length(bytes.size());
    // A double-byte code page gives at most one UTF-16 unit per byte.
    const std::size_t start = text.size();
    text.resize(start + bytes.size());
    const int made =
        MultiByteToWideChar(code_page_, 0, reinterpret_cast<const char*>(bytes.data()), length,
                            reinterpret_cast<wchar_t*>(text.data() + start), length);
    if (made == 0) refuse_conversion();
    text.resize(start + static_cast<std::size_t>(made));
  }

  void encode(std::span<const char16_t> text, UnitBuffer<std::uint8_t>& bytes) const override {
    if (text.empty()) return;
    const int length = checked_length(text.size());
    // At most two bytes per UTF-16 unit.
    const std::size_t start = bytes.size();
    const int room = checked_length(2 * text.size());
    bytes.resize(start + 2 * text.size());
    const int made =
        WideCharToMultiByte(code_page_, 0, reinterpret_cast<const wchar_t*>(text.data()), length,
                            reinterpret_cast<char*>(bytes.data() + start), room, nullptr, nullptr);
    if (made == 0) refuse_conversion();
    bytes.resize(start + static_cast<std::size_t>(made));
  }

 private:
  // The conversions count in int: a longer stretch (one line of gigabytes) cannot be held.
  static int checked_length(std::size_t length) {
    if (length > INT_MAX) throw OutOfMemory(nullptr);
    return static_cast<int>(length);
  }

  // The system's tables convert every text; should a conversion fail all the same, nothing of
  // the text may be lost silently.
  [[noreturn]] void refuse_conversion() const {
    const DWORD error = GetLastError();
    raise(EEncodingError, "Cannot convert text of code page " + std::to_string(code_page_) + ". " +
                              system_text(error));
  }

  const UINT code_page_;
};

}  // namespace

// A GUI program: nothing to prepare.
void prepare_process() {}

fs::path first_argument(int, char**) {
  // The command line as the system holds it, split by the program's own rules.
  const std::wstring_view line = GetCommandLineW();
  const std::vector<std::u16string> tokens =
      split_command_line(std::u16string(line.begin(), line.end()));
  if (tokens.size() < 2) return {};
  return fs::path(std::wstring(tokens[1].begin(), tokens[1].end()));
}

bool file_exists(const fs::path& path) {
  if (names_a_device(path)) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;  // a link to one too
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    return target_opens(path);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME) {
    return false;
  }
  return directory_entry_is_file(path);
}

AnsiCodePage ansi_code_page() {
  const UINT code_page = GetACP();
  if (code_page == CP_UTF8) return {.is_utf8 = true};
  CPINFO info{};
  if (GetCPInfo(code_page, &info) && info.MaxCharSize > 1) {
    static const CodePageCodec codec(code_page);  // the code page is the process's for good
    return {.codec = &codec};
  }
  return {};
}

std::string full_path_name(const fs::path& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return to_utf8(full);
}

// ---------------------------------------------------------------------------------------------

struct InputFile::Handle {
  fs::path path;
  std::string full_path;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::uint64_t size = 0;
  std::uint64_t total_read = 0;

  ~Handle() { close(); }
  void close() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
};

InputFile::InputFile(const fs::path& path) : handle_(new Handle{path, full_path_name(path)}) {
  // Others may read the file meanwhile; nobody may write it.
  handle_->file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle_->file == INVALID_HANDLE_VALUE)
    refuse(EFOpenError, "Cannot open", path, GetLastError());
  LARGE_INTEGER size{};
  if (GetFileType(handle_->file) != FILE_TYPE_DISK || !GetFileSizeEx(handle_->file, &size)) {
    raise(EFOpenError,
          file_error_message("Cannot open", handle_->full_path, "It is no regular file"));
  }
  handle_->size = static_cast<std::uint64_t>(size.QuadPart);
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(std::span<std::byte> buffer) {
  constexpr std::size_t kLargestRequest = std::size_t{1} << 30;
  Handle& file = *handle_;
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kLargestRequest));
  if (!ReadFile(file.file, buffer.data(), wanted, &got, nullptr)) {
    refuse(EReadError, "Cannot read", file.path, GetLastError());
  }
  file.total_read += got;
  // A file cut short under our feet must not be saved cut short.
  if (got == 0 && !buffer.empty() && file.total_read < file.size) {
    raise(EReadError, file_error_message("Cannot read", file.full_path,
                                         "It ended after " + std::to_string(file.total_read) +
                                             " of its " + std::to_string(file.size) + " bytes"));
  }
  return got;
}

std::uint64_t InputFile::size() const {
  return handle_->size;
}

const std::string& InputFile::full_path() const {
  return handle_->full_path;
}

// ---------------------------------------------------------------------------------------------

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
    const HandleCloser probe{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (probe.handle == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION information{};
    in_place =
        GetFileInformationByHandle(probe.handle, &information) && information.nNumberOfLinks > 1;
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(probe.handle, nullptr, 0, flags);
    if (size == 0) return;
    std::wstring final_path(size, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(probe.handle, final_path.data(), size, flags);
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
    const HandleCloser destination{CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                               nullptr)};
    if (destination.handle == INVALID_HANDLE_VALUE) refuse_create(path, GetLastError());
    std::wstring backup;
    const HandleCloser old_content{
        create_beside(FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, backup)};
    const std::unique_ptr<std::byte[]> block(new std::byte[kCopyBlock]);
    copy_whole(destination.handle, old_content.handle, block.get());
    try {
      copy_whole(file, destination.handle, block.get());
      flush(destination.handle);
    } catch (...) {
      try {
        copy_whole(old_content.handle, destination.handle, block.get());
        flush(destination.handle);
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
  state.input.close();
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

// ---------------------------------------------------------------------------------------------

namespace {

// Room for 261 characters, as the report reads a module's path, and their UTF-8.
constexpr DWORD kModulePathRoom = MAX_PATH + 1;
wchar_t module_path[kModulePathRoom];
char module_name_utf8[4 * kModulePathRoom];

// The report's text is at most this many UTF-8 bytes, and so at most as many UTF-16 units.
constexpr int kLongestReport = 4096;
wchar_t report_text[kLongestReport + 1];
wchar_t report_caption[64];

// Converts into a prepared buffer: the report must not ask for memory.
void to_wide(std::string_view utf8, wchar_t* buffer, int room) {
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), room - 1));
  const int made = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, buffer, room - 1);
  buffer[made] = L'\0';
}

}  // namespace

CodeLocation locate_code(const void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  MEMORY_BASIC_INFORMATION region{};
  std::uintptr_t offset = 0;
  DWORD length = 0;
  if (VirtualQuery(address, &region, sizeof region) == sizeof region &&
      region.State == MEM_COMMIT) {
    length = GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase), module_path,
                                kModulePathRoom);
    offset = where - reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  }
  if (length == 0) {
    length = GetModuleFileNameW(nullptr, module_path, kModulePathRoom);
    offset = where == 0 ? 0 : where - 0x1000;
  }
  const std::wstring_view path(module_path, std::min(length, kModulePathRoom - 1));
  const std::wstring_view name = path.substr(path.find_last_of(L'\\') + 1);
  const int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                       module_name_utf8, sizeof module_name_utf8, nullptr, nullptr);
  return {std::string_view(module_name_utf8, static_cast<std::size_t>(size)), offset};
}

void show_failure_report(std::string_view caption, std::string_view text) {
  to_wide(caption, report_caption, std::size(report_caption));
  to_wide(text, report_text, std::size(report_text));
  MessageBoxW(nullptr, report_text, report_caption, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace zarvo::platform
