/*
 * Takes an update's rows through one loop, where success moves on to the next row and the first
 * failure ends the run, after an undo if the row asks for one.
 */
#include "plugin/brevikmanager/swap_steps.hpp"

#include "platform/step_hook.hpp"
#include "plugin/brevikmanager/manager_texts.hpp"

namespace fendrel::brevikmanager {
Result<> RunSwapSteps(logger::Log& log, std::string_view txn, std::span<const SwapStep> steps,
                      UndoableChange& change) {
  for (const SwapStep& step : steps) {
    // Recording the point is guarded too: an exception from it fails a step whose run succeeded.
    auto done = Guarded([&] {
      auto ran = step.run();
      if (ran) {
        change.Reached(step.name);
        platform::ReachedStep(step.name);
      }
      return ran;
    });
    if (done) continue;
    if (step.undoLog != nullptr && change.InEffect()) {
      log.Error(txn, texts::kReverting, "{}",
                fmt::format(fmt::runtime(step.undoLog), done.error()));
      // A failed undo is only logged; the caller still gets the step's own error.
      if (auto undone = change.Revert(txn); !undone) {
        log.Error(txn, texts::kReverting, "The folders could not be reverted: {}", undone.error());
      }
    }
    return Fail(WrapError(done.error(), fmt::runtime(step.failureText), done.error()));
  }
  return {};
}

}  // namespace fendrel::brevikmanager
