// The one top-level handler: every error that ends a run becomes the failure report.
#pragma once

namespace zarvo {

// Reports the exception being handled; to be called from a catch block. Allocates nothing
// for the program's own errors, so that it works when memory has run out.
void report_current_exception() noexcept;

// Runs `work`; returns the exit status: 0, or 1 after the report of what `work` threw. The
// clean-up of everything under way has run by the time the report is shown.
template <class Work>
int run_reporting_failure(Work&& work) noexcept {
  try {
    work();
    return 0;
  } catch (...) {
    report_current_exception();
    return 1;
  }
}

}  // namespace zarvo
