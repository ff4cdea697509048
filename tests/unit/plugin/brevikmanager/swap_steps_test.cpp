// The runner of an update's steps with made-up steps over a change that only
// records what is asked of it: the order, what each failure undoes, an
// exception taken as a failure, and the names recorded.

#include "plugin/brevikmanager/swap_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/brevikmanager/manager_texts.hpp"
#include "support/captured_log.hpp"

namespace fendrel::brevikmanager {
namespace {

// What the runner did, in order: "run NAME", "reached NAME", "revert".
using Trace = std::vector<std::string>;

// Checks that the step runner carries out a table of steps in order and reports each success to
// the change being made. When a step fails the runner stops, and reverts the change if that step's
// row has an undo log line and the change is in effect. RecordedChange and the made-up steps write
// to one shared Trace, so the order between the runner's calls and the steps' own work can be
// compared as a single list. The trace must outlive both.
class RecordedChange final : public UndoableChange {
 public:
  explicit RecordedChange(Trace& trace) : trace_(trace) {}
  void Reached(std::string_view step) override { trace_.push_back("reached " + std::string(step)); }
  bool InEffect() const override { return inEffect; }
  Result<> Revert(std::string_view) override {
    // Recorded before the failure is decided, so a revert that fails still shows up as attempted.
    trace_.emplace_back("revert");
    if (revertFails) return Fail(MakeError("the backup is gone"));
    return {};
  }

  // Settable by the test: false stands for a change with nothing to undo, for which the runner
  // must not call Revert.
  bool inEffect = true;
  bool revertFails = false;

 private:
  Trace& trace_;
};

enum class Outcome { kDone, kError, kThrow };

// The defaults describe a run in which everything succeeds, so a row names just what differs from
// that.
struct StepsCase {
  const char* title;
  Outcome second = Outcome::kDone;  // how the second of three steps ends
  bool secondUndoes = true;         // whether its row has an undo log line
  bool inEffect = true;
  Trace trace;
  const char* error = nullptr;  // the runner's error, null: success
};

class SwapStepsTest : public ::testing::TestWithParam<StepsCase> {};

TEST_P(SwapStepsTest, RunsInOrderAndUndoesWhereTheRowSays) {
  const StepsCase& c = GetParam();
  Trace trace;
  RecordedChange change(trace);
  change.inEffect = c.inEffect;
  // Builds the function for one step. The name and outcome are captured by value, because they are
  // parameters that no longer exist when the runner calls the result; trace lives in the test body
  // and can be captured by reference.
  const auto step = [&](const char* name, Outcome outcome) {
    return [&trace, name, outcome]() -> Result<> {
      // Written before the outcome is applied, so a failing step leaves "run second" without a
      // matching "reached second".
      trace.push_back("run " + std::string(name));
      if (outcome == Outcome::kThrow) throw std::runtime_error("disk on fire");
      if (outcome == Outcome::kError) return Fail(MakeError("no room"));
      return {};
    };
  };
  // The {} in a text is replaced by the error: "second failed {}" with "no room" gives "second
  // failed no room". A null undoLog marks a step whose failure undoes nothing, as in the third
  // row.
  const SwapStep steps[] = {
      {.name = "first",
       .run = step("first", Outcome::kDone),
       .failureText = "first failed {}",
       .undoLog = "undoing first {}"},
      {.name = "second",
       .run = step("second", c.second),
       .failureText = "second failed {}",
       .undoLog = c.secondUndoes ? "undoing second {}" : nullptr},
      {.name = "third", .run = step("third", Outcome::kDone), .failureText = "third failed {}"},
  };
  auto log = test::CaptureLog("swap-steps", logger::DEBUG);

  auto ran = RunSwapSteps(*log.log, "t1", steps, change);

  EXPECT_EQ(trace, c.trace);
  if (c.error == nullptr) {
    // The streamed text is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(ran.has_value()) << ran.error().Text();
    return;
  }
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), c.error);
  // Taken from the expected trace, so the log must mention reverting exactly in the rows where
  // Revert is expected.
  const bool reverted = std::ranges::find(c.trace, "revert") != c.trace.end();
  EXPECT_EQ(log.lines->text.find(texts::kReverting) != std::string::npos, reverted)
      << log.lines->text;
}

// In the rows with a failing second step the third never runs, and Revert follows only if the row
// allows it and the change is in effect. The title becomes part of the test's name, so it must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwapStepsTest,
    ::testing::Values(StepsCase{.title = "AllDone",
                                .trace = {"run first", "reached first", "run second",
                                          "reached second", "run third", "reached third"}},
                      StepsCase{.title = "FailureUndoesAndStops",
                                .second = Outcome::kError,
                                .trace = {"run first", "reached first", "run second", "revert"},
                                .error = "second failed no room"},
                      StepsCase{.title = "ExceptionIsAFailureOfItsStep",
                                .second = Outcome::kThrow,
                                .trace = {"run first", "reached first", "run second", "revert"},
                                .error = "second failed disk on fire"},
                      StepsCase{.title = "RowWithoutUndoRevertsNothing",
                                .second = Outcome::kError,
                                .secondUndoes = false,
                                .trace = {"run first", "reached first", "run second"},
                                .error = "second failed no room"},
                      StepsCase{.title = "NothingInEffectRevertsNothing",
                                .second = Outcome::kError,
                                .inEffect = false,
                                .trace = {"run first", "reached first", "run second"},
                                .error = "second failed no room"}),
    [](const ::testing::TestParamInfo<StepsCase>& row) { return std::string(row.param.title); });

TEST(SwapSteps, ARevertThatFailsIsLoggedAndTheStepsFailureReturned) {
  Trace trace;
  RecordedChange change(trace);
  // The step fails first and the revert that follows fails too, so there are two errors to tell
  // apart.
  change.revertFails = true;
  const SwapStep steps[] = {
      {.name = "only",
       .run = [] { return Result<>(Fail(MakeError("no room"))); },
       .failureText = "only failed {}",
       .undoLog = "undoing {}"},
  };
  auto log = test::CaptureLog("swap-steps-revert", logger::DEBUG);

  auto ran = RunSwapSteps(*log.log, "t1", steps, change);

  ASSERT_FALSE(ran.has_value());
  // The caller gets the step's error; the failed revert is found only in the log.
  EXPECT_EQ(ran.error().Text(), "only failed no room");
  // This step writes nothing to the trace itself, and as it failed there is no "reached" entry
  // either.
  EXPECT_EQ(trace, (Trace{"revert"}));
  EXPECT_NE(log.lines->text.find("undoing no room"), std::string::npos) << log.lines->text;
  EXPECT_NE(log.lines->text.find("The folders could not be reverted: the backup is gone"),
            std::string::npos)
      << log.lines->text;
}

}  // namespace
}  // namespace fendrel::brevikmanager
