// Cost of a log call: one below the level, and a text or JSON record written to a
// file, next to formatting the same line with {fmt} and writing it with stdio.

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "common/logger/logger.hpp"

namespace {

namespace logger = fendrel::logger;

std::filesystem::path Folder() {
  static const auto folder = [] {
    auto path = std::filesystem::temp_directory_path() / "fendrel_logger_bench";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

std::shared_ptr<logger::Log> FileLogger(const std::string& name, std::string_view format) {
  logger::Config config;
  config.Name = name;
  config.ServiceName = "FENDREL-PLUGIN";
  config.LogLevel = logger::INFO;
  config.LogFormat = format;
  config.FileName = (Folder() / (name + ".log")).string();
  config.MaxSize = 1 << 20;  // no roll inside a run
  return logger::Create(config).log;
}

void BM_FilteredOut(benchmark::State& state) {
  auto log = FileLogger("filtered", "Text");
  int i = 0;
  for (auto _ : state) log->Debug("txn-0001", "Downloaded {} of {} bytes", ++i, 1048576);
}
BENCHMARK(BM_FilteredOut);

// Info records through `log` for the whole run.
void LogInfo(benchmark::State& state, logger::Log& log) {
  int i = 0;
  for (auto _ : state) log.Info("txn-0001", "Downloaded {} of {} bytes", ++i, 1048576);
}

void BM_TextRecordToFile(benchmark::State& state) {
  LogInfo(state, *FileLogger("text", "Text"));
}
BENCHMARK(BM_TextRecordToFile);

// A text record made in full and handed to a stream that drops it: the logger's
// own cost without the system call.
void BM_TextRecordToNullStream(benchmark::State& state) {
  auto log = FileLogger("null", "Text");
  log->SetWriter(logger::DiscardWriter());
  LogInfo(state, *log);
}
BENCHMARK(BM_TextRecordToNullStream);

void BM_JSONRecordToFile(benchmark::State& state) {
  LogInfo(state, *FileLogger("json", "JSON"));
}
BENCHMARK(BM_JSONRecordToFile);

// The same line made with fmt::format and written with fwrite; `flush` pushes each
// line to the operating system as the logger does, so none is lost in a crash.
void FormatAndWrite(benchmark::State& state, bool flush) {
  const auto path = Folder() / (flush ? "fwrite_flush.log" : "fwrite.log");
  std::FILE* file = std::fopen(path.c_str(), "ab");
  int i = 0;
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    const std::string line =
        fmt::format("{:%Y/%m/%d %H:%M:%S} {} {} {} {}:{}: {} {}\n", now, "PC01", "FENDREL-PLUGIN",
                    "txn-0001", "bench/logger_bench.cpp", __LINE__, "INFO  ",
                    fmt::format("Downloaded {} of {} bytes", ++i, 1048576));
    std::fwrite(line.data(), 1, line.size(), file);
    if (flush) std::fflush(file);
  }
  std::fclose(file);
}
void BM_FormatAndFwrite(benchmark::State& state) {
  FormatAndWrite(state, false);
}
void BM_FormatFwriteAndFlush(benchmark::State& state) {
  FormatAndWrite(state, true);
}
BENCHMARK(BM_FormatAndFwrite);
BENCHMARK(BM_FormatFwriteAndFlush);

}  // namespace

BENCHMARK_MAIN();
