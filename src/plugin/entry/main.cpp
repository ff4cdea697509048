// platform-fendrel-plugin: started by the host agent once per task, it answers
// the one request on its standard input with one response on its standard
// output.

#include <cstdio>
#include <exception>

#include "common/app/app.hpp"
#include "common/logger/logger.hpp"
#include "platform/os.hpp"
#include "platform/standard_streams.hpp"
#include "plugin/entry/startup.hpp"

namespace {

// What ends the process when something was thrown that nothing below caught
// (memory exhausted, say): a start-up failure, said on standard output and in
// the log, never an abort.
int EndOnFault(const char* what) noexcept {
  std::fprintf(stdout, "unexpected failure: %s", what);
  std::fflush(stdout);
  try {
    fendrel::logger::Get()->Error(fendrel::entry::kStartupTransaction, "Request-Error",
                                  "Unable to process Request: unexpected failure: {}", what);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the last words; nothing more can be said
  }
  return 1;
}

}  // namespace

int main() {
  using namespace fendrel;
  try {
    // The HTTP exchange with the host is bytes: CR LF must pass unchanged, and a
    // response nobody reads is a failed write, not the end of the process.
    platform::PrepareStandardStreams();
    entry::createInitialConfigLogger();
    if (auto ran = app::Create(entry::runPlugin, platform::ProcessArguments()); !ran) {
      logger::Get()->Error(entry::kStartupTransaction, "Request-Error",
                           "Unable to process Request {:+}", ran.error());
    }
    return 0;
  } catch (const std::exception& thrown) {
    return EndOnFault(thrown.what());
  } catch (...) {
    return EndOnFault("unknown exception");
  }
}
