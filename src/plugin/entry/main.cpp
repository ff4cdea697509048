// platform-fendrel-plugin: started by the host agent once per task, it answers
// the one request on its standard input with one response on its standard
// output.

#include "common/app/app.hpp"
#include "common/logger/logger.hpp"
#include "platform/os.hpp"
#include "platform/standard_streams.hpp"
#include "plugin/entry/startup.hpp"

int main() {
  using namespace fendrel;
  // The HTTP exchange with the host is bytes: CR LF must pass unchanged, and a
  // response nobody reads is a failed write, not the end of the process.
  platform::PrepareStandardStreams();
  entry::createInitialConfigLogger();
  if (auto ran = app::Create(entry::runPlugin, platform::ProcessArguments()); !ran) {
    logger::Get()->Error(entry::kStartupTransaction, "Request-Error",
                         "Unable to process Request {:+}", ran.error());
  }
  return 0;
}
