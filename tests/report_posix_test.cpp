// The top-level handler on this platform: which module and address the report names, and how
// an exception that is none of the program's own is reported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "report/report_failure.hpp"

namespace zarvo {
namespace {

std::string report_of(auto&& throwing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_reporting_failure(throwing), 1);
  return ::testing::internal::GetCapturedStderr();
}

TEST(ReportFailure, ForeignExceptionHasItsClassAndNoMessage) {
  EXPECT_EQ(
      report_of([] { throw std::runtime_error("not shown"); }),
      "Application Error\nException std::runtime_error in module zarvo_tests at 00000000.\n\n");
}

TEST(ReportFailure, OwnErrorShowsItsMessage) {
  const std::string report = report_of([] { raise(EWriteError, "Stream write error"); });
  EXPECT_TRUE(
      report.starts_with("Application Error\nException EWriteError in module zarvo_tests at "))
      << report;
  EXPECT_TRUE(report.ends_with(".\nStream write error.\n")) << report;
}

// Cut in its message, or right behind the message's CR, whose LF is cut off: the last line
// still ends with a line break, and one of this platform's.
TEST(ReportFailure, ReportCutAtItsLimitStillEndsTheLine) {
  const std::size_t head =
      std::string("Exception EWriteError in module zarvo_tests at 00000000.\r\n").size();
  const struct {
    std::size_t message;
    std::string_view end;
  } cases[] = {{2000, "xxx\n"}, {1024 - head - 2, "xxx.\n"}};
  for (const auto& c : cases) {
    const std::string report = report_of([&] { raise(EWriteError, std::string(c.message, 'x')); });
    EXPECT_TRUE(report.ends_with(c.end)) << ::testing::PrintToString(report);
    EXPECT_LT(report.size(), 1100u);
  }
}

TEST(ReportFailure, NoErrorNoReport) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_reporting_failure([] {}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The address is shown relative to the module that holds it, whichever module that is.
TEST(LocateCode, AddressRelativeToItsModule) {
  const auto expect_located = [](const void* address, std::string_view module) {
    Dl_info info{};
    ASSERT_NE(::dladdr(address, &info), 0);
    const platform::CodeLocation location = platform::locate_code(address);
    EXPECT_EQ(location.module_name, module);
    EXPECT_EQ(location.offset, reinterpret_cast<std::uintptr_t>(address) -
                                   reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  };
  expect_located(reinterpret_cast<const void*>(&report_of<void (*)()>), "zarvo_tests");
  expect_located(::dlsym(RTLD_DEFAULT, "fsync"), "libc.so.6");
}

TEST(LocateCode, AddressInNoModule) {
  EXPECT_EQ(platform::locate_code(nullptr).offset, 0u);
  EXPECT_EQ(platform::locate_code(nullptr).module_name, "zarvo_tests");
  EXPECT_EQ(platform::locate_code(reinterpret_cast<const void*>(0x5000)).offset, 0x4000u);
}

}  // namespace
}  // namespace zarvo
