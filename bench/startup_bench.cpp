// The plug-in's cost per request as the host pays it: process start to the
// end of its response, for a request that matches no route (with no body and
// with a 32 MiB body) and for an install request that finds the agent current
// (204), beside the cost of starting /bin/true (and of dd reading the same
// 32 MiB) in the same run. scripts/bench reports the differences and ratios.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/standin/machine.hpp"
#include "platform/standin/service_store.hpp"
#include "support/child_process.hpp"
#include "support/package_server.hpp"

namespace {

const std::string kRequest =
    "POST /fendrel/none HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: bench\r\n"
    "Orvanta-Platform-Agent-Service-Url: https://agent.example/\r\nContent-Length: 0\r\n\r\n";

// A working folder with the plug-in's files, beside a stand-in machine.
const std::filesystem::path& Work() {
  static const std::filesystem::path work = [] {
    const auto root =
        std::filesystem::temp_directory_path() / ("fendrel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "work");
    (void)fendrel::standin::Machine::Create(root / "machine");
    ::setenv("FENDREL_MACHINE", (root / "machine").c_str(), 1);
    std::ofstream(root / "work/fendrel_agent_plugin_status.json") << "{}";
    std::ofstream(root / "work/fendrel_agent_plugin_cfg.json") << R"({"logLevel": "INFO"})";
    return root / "work";
  }();
  return work;
}

// The unmatched request with a 32 MiB body.
const std::string& LargeRequest() {
  static const std::string request = [] {
    const std::string body(32 << 20, 'b');
    std::string text = kRequest;
    text.replace(text.find("Content-Length: 0"), 17,
                 "Content-Length: " + std::to_string(body.size()));
    return text + body;
  }();
  return request;
}

void Run(benchmark::State& state, const std::vector<std::string>& command,
         const std::string& input) {
  for (auto _ : state) {
    fendrel::test::ChildProcess child(command, Work());
    child.Send(input);
    const auto outcome = child.Finish();
    if (outcome.exit_code != 0) state.SkipWithError("the program failed");
    benchmark::DoNotOptimize(outcome.output.data());
  }
}

void BM_BinTrue(benchmark::State& state) {
  Run(state, {"/bin/true"}, "");
}

void BM_PluginUnmatchedRoute(benchmark::State& state) {
  Run(state, {FENDREL_PLUGIN_PROGRAM, "", (Work() / "bench.log").string()}, kRequest);
}

void BM_DdWith32MiBBody(benchmark::State& state) {
  Run(state, {"/usr/bin/dd", "of=/dev/null", "bs=64K", "status=none"}, LargeRequest());
}

// Standard input read in blocks: a few hundred milliseconds here, where byte
// by byte it took seconds.
void BM_PluginUnmatchedRouteWith32MiBBody(benchmark::State& state) {
  Run(state, {FENDREL_PLUGIN_PROGRAM, "", (Work() / "bench.log").string()}, LargeRequest());
}

// A running desktop agent whose package is the published one: the request
// probes the controller once (waits at 0), fetches the MD5 from the package
// server and answers 204.
void BM_PluginInstallThatSkips(benchmark::State& state) {
  namespace standin = fendrel::standin;
  const auto root = Work().parent_path();
  const auto served = root / "served";
  std::filesystem::create_directories(served);
  std::ofstream(served / "VOVARU.md5") << "0f343b0931126a20f133d67c2b018a3b";
  static fendrel::test::PackageServer server(served);
  const standin::Machine machine(root / "machine");
  (void)standin::WriteWaitScale(machine, 0);
  (void)machine.Change([](standin::Documents& documents) -> fendrel::Result<> {
    for (const auto& [name, image] :
         {std::pair<const char*, const char*>{
              "Talvora", R"("C:\Program Files (x86)\Talvora\agent\TalvoraAgent.exe" -service)"},
          {"PEXOYUPACTL", R"("C:\Program Files (x86)\VOVARU\PEXOYUPACTL.exe")"}}) {
      if (auto put =
              standin::PutService(documents, {.name = name,
                                              .image_path = image,
                                              .state = fendrel::platform::ServiceState::kRunning});
          !put) {
        return put;
      }
    }
    return {};
  });
  std::ofstream(Work() / "skip_cfg.json")
      << R"({"logLevel": "INFO", "pluginPath": {"installBrevik": "/fendrel/installBrevik"},
             "BrevikSetupYUPAMD5URL": ")"
      << server.Url("/files/VOVARU.md5") << R"("})";
  std::ofstream(Work() / "fendrel_agent_plugin_status.json")
      << R"({"CurrentMD5Value": "0f343b0931126a20f133d67c2b018a3b", "SetupType": "YUPA",
             "IsVOVARUInstalled": true})";
  const std::string request =
      "POST /fendrel/installBrevik HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: bench\r\n"
      "Orvanta-Platform-Agent-Service-Url: https://agent.example/\r\n"
      "Orvanta-Platform-Proxy-Setting: e30=\r\nContent-Length: 0\r\n\r\n";
  for (auto _ : state) {
    fendrel::test::ChildProcess child(
        {FENDREL_PLUGIN_PROGRAM, "skip_cfg.json", (Work() / "bench.log").string()}, Work());
    child.Send(request);
    const auto outcome = child.Finish();
    if (outcome.exit_code != 0 || !outcome.output.starts_with("HTTP/1.1 204")) {
      state.SkipWithError("the install request did not skip");
    }
  }
}

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PluginUnmatchedRoute)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DdWith32MiBBody)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PluginUnmatchedRouteWith32MiBBody)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PluginInstallThatSkips)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
