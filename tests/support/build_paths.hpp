#pragma once

// Where the build put the programs the tests start, and where the source keeps the
// stand-in programs. The paths live in one generated object (tests/CMakeLists.txt),
// so the test objects themselves are the same in every clone and the compiler
// cache serves them wherever the clone is.

namespace fendrel::test::paths {

extern const char* const kPackageServer;      // fendrel-package-server
extern const char* const kMachineToolDir;     // the folder of fendrel-machine
extern const char* const kStandinBinDir;      // tools/standin/bin
extern const char* const kPluginProgram;      // platform-fendrel-plugin
extern const char* const kRollingExitHelper;  // rolling_exit_helper
extern const char* const kFixturesDir;        // tests/fixtures

}  // namespace fendrel::test::paths
