// Waits for a condition: over as soon as it holds, at its bound when it never
// does; on a stand-in machine the bound follows the wait scale, and a shrunk
// wait still lasts while a started program runs.

#include "platform/sleep.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"

namespace fendrel::platform {
namespace {

using std::chrono::milliseconds;

TEST(WaitUntil, EndsWhenReadyOrAtItsBound) {
  struct Row {
    const char* name;
    int readyAtCall;  // 0: never
    bool ready;
  };
  const Row rows[] = {
      {"ready at once", 1, true},
      {"ready at the third look", 3, true},
      {"never ready", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    const auto waited =
        WaitUntil([&] { return ++calls == row.readyAtCall; }, milliseconds(400), milliseconds(20));
    EXPECT_EQ(waited.ready, row.ready);
    if (row.ready) {
      EXPECT_EQ(calls, row.readyAtCall);
    } else {
      EXPECT_GE(waited.took, milliseconds(400));
      EXPECT_GT(calls, 2);
    }
  }
}

TEST(WaitUntil, OnAStandInMachineFollowsTheScaleAndTheStartedPrograms) {
  test::StandInMachine machine("waits");
  test::MachineTool({"wait-scale", "0"});
  // Scale 0: one look, unless a started program still runs.
  int calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, milliseconds(60000)).ready);
  EXPECT_EQ(calls, 1);

  const auto script = machine.folder() / "brief.sh";
  test::WriteText(script, "#!/bin/sh\nsleep 0.3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto program = StartProgram({script.string()});
  ASSERT_TRUE(program.has_value());
  const auto waited = WaitUntil([] { return false; }, milliseconds(60000), milliseconds(20));
  EXPECT_FALSE(waited.ready);
  EXPECT_FALSE(program->Running());  // the wait lasted until it ended, not a minute
  EXPECT_LT(waited.took, milliseconds(60000));
  // Nothing of it is recorded as a fixed wait.
  EXPECT_EQ(test::MachineTool({"waits"}), "");
}

}  // namespace
}  // namespace fendrel::platform
