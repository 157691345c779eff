// The Windows file names that the platform tells apart and makes: which paths lead to a device
// (never to be opened), and the names of the temporary file and the backup.
#include "platform/win32/file_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::platform {
namespace {

TEST(FileNames, DeviceNamespacePathNamesADeviceUnlessItLeadsIntoAVolume) {
  const struct {
    std::wstring_view full_path;
    bool device;
  } cases[] = {
      {L"\\\\.\\NUL", true},
      {L"\\\\.\\CON", true},
      {L"\\\\.\\com1", true},  // what "com1.nc" becomes
      {L"\\\\.\\C:", true},
      {L"\\\\.\\C:\\", true},
      {L"\\\\.\\PhysicalDrive0", true},
      {L"\\\\.\\pipe\\cam\\part.nc", true},
      {L"\\\\.\\Volume{b7a1c6a0-0000-0000-0000-100000000000}", true},
      {L"\\\\.\\Volume{b7a1c6a0-0000-0000-0000-100000000000}\\", true},
      {L"\\\\?\\COM1", true},
      {L"\\\\.\\C:\\cam\\out\\a.nc", false},
      {L"\\\\.\\z:\\a.nc", false},
      {L"\\\\?\\C:\\cam\\out\\a.nc", false},
      {L"\\\\.\\Volume{b7a1c6a0-0000-0000-0000-100000000000}\\a.nc", false},
      {L"\\\\?\\volume{b7a1c6a0-0000-0000-0000-100000000000}\\cam\\a.nc", false},
      {L"\\\\?\\UNC\\server\\share\\a.nc", false},
      {L"C:\\cam\\out\\a.nc", false},
      {L"\\\\server\\share\\a.nc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_a_device(c.full_path), c.device)
        << std::string(c.full_path.begin(), c.full_path.end());
  }
}

TEST(FileNames, ScratchNameIsShortAndTellsWhoseItIs) {
  EXPECT_EQ(scratch_name(L"part.nc", 4242, 0, L".tmp"), L"part.nc.zarvo-4242-0.tmp");
  const std::wstring longest(255, L'x');
  const std::wstring name = scratch_name(longest, 4294967295u, 4294967295u, L".bak");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with(L"xxxx"));
  EXPECT_TRUE(name.ends_with(L".zarvo-4294967295-4294967295.bak"));
}

TEST(FileNames, ScratchNameKeepsACharacterOfTwoUnitsWhole) {
  // "𝄞" (U+1D11E) is D834 DD1E; placed so that the cut falls between its two units.
  const std::wstring name = std::wstring(63, L'x') + L"\xD834\xDD1E" + std::wstring(100, L'y');
  EXPECT_EQ(scratch_name(name, 1, 2, L".tmp"), std::wstring(63, L'x') + L".zarvo-1-2.tmp");
  const std::wstring whole = std::wstring(62, L'x') + L"\xD834\xDD1E" + std::wstring(100, L'y');
  EXPECT_EQ(scratch_name(whole, 1, 2, L".tmp"),
            std::wstring(62, L'x') + L"\xD834\xDD1E.zarvo-1-2.tmp");
}

}  // namespace
}  // namespace zarvo::platform
