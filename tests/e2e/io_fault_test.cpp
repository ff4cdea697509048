// Every file operation of a request failing in turn, through the real binary:
// the machine's fail-io switch makes the Nth operation on its drives fail
// once (ENOSPC, EIO and EACCES by turns), for every N up to the request's
// last operation. After each run the answer must be honest and the agent whole
// (as it was, or as the request makes it, its services running), and one more
// request without faults must leave the machine clean.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "e2e/update_fixture.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

// What a request may leave of the agent.
struct AgentState {
  bool present = false;
  std::string version;
  std::string files;  // every file and folder of it, one per line
  std::string identity;
  bool running = false;

  bool operator==(const AgentState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AgentState& state) {
  if (!state.present)
    return out << "no agent (services " << (state.running ? "" : "not ") << "running)";
  return out << "version " << state.version << " identity " << state.identity
             << (state.running ? " running" : " NOT running") << "\n"
             << state.files;
}

struct RouteCase {
  const char* name;
  std::function<std::string()> ask;  // the whole answer
  // A move uninstalls the agent before it installs the package it fetched
  // and checked: a failure after that leaves no agent, which the next request
  // installs.
  bool mayLeaveNone = false;
};

enum class Answer { kSuccess, kFailure, kNone };

// 204 (nothing to do) and a success notification are successes.
Answer Read(const std::string& answer) {
  if (answer.starts_with("HTTP/1.1 204")) return Answer::kSuccess;
  const auto body = Body(answer);
  const std::string status = body.is_object() ? body.value("actionStatus", "") : "";
  if (status == "success") return Answer::kSuccess;
  if (status == "failure") return Answer::kFailure;
  return Answer::kNone;
}

class IoFaults : public UpdateFixture, public ::testing::WithParamInterface<int> {
 protected:
  IoFaults() {
    Configure([this](nlohmann::json& config) {
      for (auto& [key, value] : config.items()) {
        if (key.ends_with("URL")) {
          value = sweepServer_.Url(value.get<std::string>().substr(server_.Url("").size()));
        }
      }
    });
  }

  AgentState Agent() const {
    AgentState state;
    state.running = Runs("PEXOYUPACTL") && Runs("PEXOScheduler");
    if (!fs::exists(Legacy("VOVARU"))) return state;
    state.present = true;
    state.version = fs::exists(Legacy("VOVARU/version.txt")) ? Version() : "<none>";
    state.identity = Setting("RegisterID");
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Legacy("VOVARU"))) {
      files.insert(fs::relative(entry.path(), Legacy("VOVARU")).generic_string());
    }
    for (const std::string& file : files) state.files += file + "\n";
    return state;
  }

  // The machine and the plug-in's files as the route finds them, kept aside
  // to start each run from.
  void KeepTemplate() {
    fs::remove_all(template_);
    fs::create_directories(template_);
    fs::copy(machine_.root(), template_ / "machine", fs::copy_options::recursive);
    fs::copy(work_, template_ / "work", fs::copy_options::recursive);
  }
  void FromTemplate() {
    for (const auto& [kept, live] : {std::pair{template_ / "machine", machine_.root()},
                                     std::pair{template_ / "work", work_}}) {
      fs::remove_all(live);
      fs::copy(kept, live, fs::copy_options::recursive);
    }
  }

  // The machine clean after a request: no journal, no folder of an update
  // left, and the status file says what is on the disk.
  void ExpectClean() const {
    EXPECT_FALSE(JournalLeft());
    EXPECT_FALSE(fs::exists(Legacy("VOVARU.unpacking")));
    for (const auto& entry : fs::directory_iterator(Legacy(""))) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // (A route that records nothing of the agent leaves the status as it was.)
    if (const auto installed = Status()["IsVOVARUInstalled"]; !installed.is_null()) {
      EXPECT_EQ(installed, fs::exists(Legacy("VOVARU")));
    }
  }

  fs::path template_ = machine_.folder() / "template";
  // The fixture's own server ends after five minutes; a sweep takes longer.
  PackageServer sweepServer_{packages_, {.time_limit_seconds = 1200}};
};

const std::pair<const char*, int> kErrors[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}};

TEST_P(IoFaults, EveryFileOperationOfARouteFailingInTurnLeavesAWholeAgent) {
  const RouteCase routes[] = {
      {"an update", [this] { return Ask().output; }},
      {"an uninstall", [this] { return RouteAnswer("/fendrel/uninstallBrevik"); }},
      {"a regeneration", [this] { return RouteAnswer("/fendrel/regenerateregid"); }},
      {"a site move", [this] { return RouteAnswer("/fendrel/moveAgent", kMoveBody); }, true},
  };
  const RouteCase& route = routes[GetParam()];
  AgentOfItsOwn();
  MachineTool({"helpdesk-regid", "000777"});
  KeepTemplate();
  const AgentState before = Agent();
  ASSERT_TRUE(before.present && before.running) << before;
  // What the route makes of the agent when nothing fails.
  const std::string clean = route.ask();
  ASSERT_EQ(Read(clean), Answer::kSuccess) << clean;
  const AgentState after = Agent();
  ExpectClean();

  int points = 0;
  for (int n = 1;; ++n) {
    FromTemplate();
    const auto& [error, number] = kErrors[n % 3];
    // What `fendrel-machine fail-io N ERRNO` does, without a process of its own.
    ASSERT_TRUE(standin::WriteFileFault(
        machine_.machine(),
        standin::FileFault{.at = static_cast<std::uint64_t>(n), .error = number}));
    const std::string answer = route.ask();
    const fs::path fired = machine_.root() / "fail-io.fired";
    if (!fs::exists(fired)) break;  // past the request's last operation
    points = n;
    SCOPED_TRACE(std::string(route.name) + ", " + error + " at " + ReadFile(fired));
    ASSERT_TRUE(standin::WriteFileFault(machine_.machine(), std::nullopt));

    // Honest: success only with the route done; otherwise the agent as it
    // was or as the route makes it, whole.
    const AgentState state = Agent();
    const Answer read = Read(answer);
    EXPECT_NE(read, Answer::kNone) << answer;
    if (read == Answer::kSuccess) {
      EXPECT_EQ(state, after) << answer;
    } else if (!(route.mayLeaveNone && !state.present)) {
      EXPECT_TRUE(state == before || state == after)
          << answer << "\nleft: " << state << "\nbefore: " << before << "\nafter: " << after;
    }
    // One more request, nothing failing: done, and the machine clean.
    const std::string again = route.ask();
    EXPECT_EQ(Read(again), Answer::kSuccess) << again;
    EXPECT_EQ(Agent(), after);
    ExpectClean();
  }
  RecordProperty("fault_points", points);
  std::printf("%s: %d fault points\n", route.name, points);
  EXPECT_GT(points, 0);
}

std::string RouteName(const ::testing::TestParamInfo<int>& route) {
  const char* const names[] = {"Update", "Uninstall", "Regeneration", "Move"};
  return names[route.param];
}

INSTANTIATE_TEST_SUITE_P(Routes, IoFaults, ::testing::Range(0, 4), RouteName);

}  // namespace
}  // namespace fendrel::test
