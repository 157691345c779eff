/*
 * Turns the exception being handled into the failure report. Each kind of exception yields a class
 * name, a message and a code address. The address is located in its module, the report is
 * formatted into a static buffer and then shown. Only an exception foreign to the program has its
 * name demangled, which asks for memory.
 */
#include "report/report_failure.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <new>
#include <typeinfo>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "report/failure_report.hpp"

namespace zarvo {
namespace {

// Prepared before it is needed: the report must not ask for memory.
char report_buffer[kReportBufferSize];

// A readable name for an exception that is none of the program's own.
struct ForeignClassName {
  char* demangled = nullptr;
  const char* name = "unknown exception";

  ForeignClassName() {
    // This returns null when no exception is current, and the name then stays "unknown exception".
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      // The demangler allocates with malloc, which the destructor frees. When demangling fails,
      // the mangled name is used instead.
      demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      name = demangled != nullptr ? demangled : type->name();
    }
  }
  ~ForeignClassName() { std::free(demangled); }
};

void report(std::string_view class_name, std::string_view message, const void* address) {
  const platform::CodeLocation location = platform::locate_code(address);
  const std::string_view text = format_failure_report(
      {class_name, location.module_name, location.offset, message}, report_buffer);
  platform::show_failure_report(kReportCaption, text);
}

}  // namespace

void report_current_exception() noexcept {
  try {
    // Rethrowing the current exception lets the catch clauses sort it by type, so this must run
    // inside a catch block.
    throw;
  } catch (const Exception& error) {
    report(error.class_name(), error.message(), error.address());
  } catch (const OutOfMemory& error) {
    report(kOutOfMemoryClass, kOutOfMemoryMessage, error.address());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc carries no address, so no location is given.
    report(kOutOfMemoryClass, kOutOfMemoryMessage, nullptr);
  } catch (...) {
    const ForeignClassName foreign;
    report(foreign.name, {}, nullptr);
  }
}

}  // namespace zarvo
