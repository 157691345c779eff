// Zarvo: rewrites the NC part program named by its one argument in place, by three line rules.
// Without an existing file it does nothing; every failure ends in the failure report.
#include "platform/platform.hpp"
#include "report/report_failure.hpp"
#include "rewrite_nc_file.hpp"

int main(int argc, char** argv) {
  zarvo::platform::prepare_process();
  return zarvo::run_reporting_failure([&] {
    const std::filesystem::path path = zarvo::platform::first_argument(argc, argv);
    if (zarvo::platform::file_exists(path)) zarvo::rewrite_nc_file(path);
  });
}
