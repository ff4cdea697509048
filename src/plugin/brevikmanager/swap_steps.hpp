#pragma once

// The steps of an update after the agent was stopped, as a list of rows the
// runner takes in order: each names the point it reaches, says what its
// failure is returned as, and whether the change is undone first.

#include <functional>
#include <span>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

// What a row's failure is and what it undoes.
struct SwapStep {
  // The point the step reaches (model/update_steps.hpp): recorded in the
  // change's journal and passed to the fault switch once the step is done.
  const char* name = nullptr;
  std::function<Result<>()> run;
  // The error returned, the step's error in place of its {}.
  const char* failureText = nullptr;
  // Logged (the step's error in place of its {}) before the change is undone;
  // null: a failure of this step undoes nothing.
  const char* undoLog = nullptr;
};

// The change the steps make, as the runner sees it.
class UndoableChange {
 public:
  virtual ~UndoableChange() = default;
  // Records that the change reached `step`.
  virtual void Reached(std::string_view step) = 0;
  // Whether Revert would act.
  virtual bool InEffect() const = 0;
  // Undoes what the change did so far.
  virtual Result<> Revert(std::string_view txn) = 0;
};

// Runs the rows in order until one fails. A step's exception is its failure.
// On a failure the change is undone when the row has an undo log line and the
// change is in effect (an undo that fails is logged), and the row's failure
// text comes back around the step's error.
Result<> RunSwapSteps(logger::Log& log, std::string_view txn, std::span<const SwapStep> steps,
                      UndoableChange& change);

}  // namespace fendrel::brevikmanager
