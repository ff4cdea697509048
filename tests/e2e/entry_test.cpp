// The plug-in's start-up and the exchange with the host, through the real binary.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "e2e/plugin_fixture.hpp"
#include "platform/named_mutex.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/machine.hpp"

namespace fendrel::test {
namespace {

// Runs the plug-in binary as a child process, gives it a request on standard input, and checks the
// exit code, standard output and log. Run does this in one call; tests that need control over
// timing or descriptors build a ChildProcess, Send the request and then call Finish for the
// outcome. The status and configuration files lie in work_, and each test rewrites or removes them
// before starting the plug-in. In these tests a refusal at start-up ends with code 1 and no HTTP
// response, while a failed request, an unreadable input or a bad option still ends with code 0.
TEST_F(Plugin, VersionWritesOneCompactRecordAndTouchesNothingElse) {
  // A mutex held for good and no configuration: neither is looked at.
  auto [held, error] = platform::NamedMutex::Create("Global\\fendrelpluginmutex");
  // This process must really own the mutex here; otherwise the run below could pass without
  // showing that Version skips the wait.
  ASSERT_EQ(held.Wait(std::chrono::seconds(5)), platform::MutexWait::kAcquired);
  std::filesystem::remove(work_ / "fendrel_agent_plugin_status.json");
  std::filesystem::remove(work_ / "fendrel_agent_plugin_cfg.json");
  const auto outcome = Run({"Version"}, "");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output.find('\n'), std::string::npos) << outcome.output;
  // The false argument turns a parse error into a discarded value instead of an exception, so the
  // next check can print the raw output. An ordered_json keeps members as they were read; plain
  // json would sort them, and both the dump and the key comparison would fail.
  const auto version = nlohmann::ordered_json::parse(outcome.output, nullptr, false);
  ASSERT_TRUE(version.is_object()) << outcome.output;
  EXPECT_EQ(version.dump(), outcome.output);  // compact, keys in order
  EXPECT_EQ(version["name"], "platform-fendrel-plugin.exe");
  EXPECT_EQ(version["file_version"], "1.0.794.0");
  EXPECT_EQ(version["product_version"], "1.0.794");
  EXPECT_EQ(version["compiled_on"], "2025-12-09T12:08:15Z");
  EXPECT_EQ(version["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(version["build_sha"], "");
  std::vector<std::string> keys;
  for (auto it = version.begin(); it != version.end(); ++it) keys.push_back(it.key());
  // This also covers running_since, of which only presence and place are checked.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn",
                                      "build_sha", "compiled_on", "running_since"}));
}

TEST_F(Plugin, AnswersOneRequestWithFilesFromTheWorkingFolder) {
  struct Row {
    std::vector<std::string> arguments;
    // Where this row's run is expected to write its log.
    std::filesystem::path log;
  };
  const auto beside = program_.parent_path();
  // The first argument names the configuration file and the second the log. Leaving both out and
  // passing one empty string must lead to the same log.
  const Row rows[] = {
      {{}, beside / "fendrel_agent_plugin.log"},
      {{""}, beside / "fendrel_agent_plugin.log"},
      // An empty log argument: the logger names the file after the process.
      {{"", ""}, beside / "platform-fendrel-plugin.log"},
      {{"fendrel_agent_plugin_cfg.json", (work_ / "chosen.log").string()}, work_ / "chosen.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log.string());
    const auto outcome = Run(row.arguments, Request("/fendrel/uninstallBrevik"));
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 200 OK\r\n")) << outcome.output;
    EXPECT_NE(outcome.output.find("\r\nX-Request-Id: req-1\r\n"), std::string::npos);
    EXPECT_EQ(Body(outcome.output)["statusDescription"],
              "ErrorHandleRequest Could not match to any route");
    EXPECT_NE(ReadFile(row.log).find("INFO   Starting FENDREL-PLUGIN"), std::string::npos);
    // The first two rows share a log path, so a file left behind would let the second row pass on
    // the first run's start line.
    std::filesystem::remove(row.log);
  }
}

// With no request there is no id to send back, so the response carries FENDREL-PLUGIN as its id
// and reports a failed install.
TEST_F(Plugin, EmptyInputIsAFailureNotification) {
  const auto outcome = Run({}, "");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output.find("HTTP/1.1 200 OK\r\n"), 0u);
  // The search starts at offset 1 to step over the status line just found at offset 0; another
  // match would be a second response.
  EXPECT_EQ(outcome.output.find("HTTP/1.1", 1), std::string::npos);  // exactly one response
  EXPECT_NE(outcome.output.find("\r\nX-Request-Id: FENDREL-PLUGIN\r\n"), std::string::npos);
  const auto body = Body(outcome.output);
  EXPECT_EQ(body["action"], "install");
  EXPECT_EQ(body["actionStatus"], "failure");
}

TEST_F(Plugin, AResponseNobodyReadsIsLoggedAndTheExitCodeIsZero) {
  ChildProcess plugin(Command(), work_);
  // Closed before the request is sent, so the reading end is already gone when the plug-in
  // answers. The other order would be a race that the response could win.
  plugin.CloseOutput();
  plugin.Send(Request("/fendrel/installBrevik"));
  EXPECT_EQ(plugin.Finish().exit_code, 0);  // not ended by SIGPIPE
  EXPECT_NE(Log().find("Error while sending response"), std::string::npos) << Log();
}

TEST_F(Plugin, InputThatCannotBeReadIsReportedInTheSystemsWords) {
  using Kind = ChildStreams::Kind;
  const auto file = work_ / "request.txt";
  WriteText(file, Request("/fendrel/installBrevik"));
  struct Row {
    const char* name;
    ChildStreams streams;
    std::string description;
  };
  // Each input fails in its own way: the closed descriptor is reported as an end of input, the
  // folder can be opened but not read, and the write-only file refuses the read on its descriptor.
  const Row rows[] = {
      // The log must not take the closed descriptor and be read as the request.
      {"closed",
       {.input = Kind::kClosed},
       "ErrorHandleRequest unable to receive request. Error EOF"},
      {"a folder",
       {.inputPath = work_},
       "ErrorHandleRequest unable to receive request. Error read standard input: Is a directory"},
      {"open for writing only",
       {.inputPath = file, .inputFlags = O_WRONLY},
       "ErrorHandleRequest unable to receive request. Error read standard input: Bad file "
       "descriptor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing is sent here, because the row's streams are the whole input.
    ChildProcess plugin(Command(), work_, row.streams);
    const auto outcome = plugin.Finish();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(Body(outcome.output)["statusDescription"], row.description) << outcome.output;
  }
  EXPECT_EQ(ReadFile(file),
            Request("/fendrel/installBrevik"));  // a write-only input stays as it was
}

TEST_F(Plugin, NonBlockingPipesAreWaitedFor) {
  using Kind = ChildStreams::Kind;
  // The request arrives after the plug-in has started reading.
  ChildProcess late(Command(), work_, {.input = Kind::kNonBlockingPipe});
  // Gives the plug-in time to read while the pipe is still empty. On a non-blocking pipe such a
  // read fails at once with EAGAIN, which must be taken neither for the end of the request nor for
  // an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  late.Send(Request("/nowhere"));
  auto outcome = late.Finish();
  EXPECT_EQ(Body(outcome.output)["statusDescription"],
            "ErrorHandleRequest Could not match to any route")
      << outcome.output;

  // The response meets a full pipe and waits until the host reads.
  ChildProcess full(Command(), work_, {.output = Kind::kNonBlockingPipe, .outputFull = true});
  full.Send(Request("/nowhere"));
  // Finish is what drains the pipe, so the pause before it lets the plug-in run into the full pipe
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  outcome = full.Finish();
  EXPECT_EQ(outcome.exit_code, 0);
  // The 4096 bytes that filled the pipe come out ahead of the response and are cut off below. This
  // is an ASSERT because substr(4096) throws on a shorter output.
  ASSERT_TRUE(outcome.output.starts_with(std::string(4096, 'f')));
  EXPECT_EQ(Body(outcome.output.substr(4096))["statusDescription"],
            "ErrorHandleRequest Could not match to any route")
      << outcome.output;
}

TEST_F(Plugin, AClosedOutputIsAFailedWriteAndTheLogKeepsNoResponse) {
  // With descriptor 1 closed, the next file the process opens may be given that number. If that
  // were the log, the response would be written into it, which is why the log is searched for a
  // status line.
  ChildProcess plugin(Command(), work_, {.output = ChildStreams::Kind::kClosed});
  plugin.Send(Request("/fendrel/installBrevik"));
  EXPECT_EQ(plugin.Finish().exit_code, 0);
  EXPECT_EQ(Log().find("HTTP/1.1"), std::string::npos) << Log();
  EXPECT_NE(Log().find("write standard output: Bad file descriptor"), std::string::npos) << Log();
}

TEST_F(Plugin, StartupFailuresEndWithCodeOneAndNoResponse) {
  struct Row {
    const char* what;
    // Spoils one thing in a pair of files that the loop has just made valid again.
    std::function<void()> setup;
    // Only a beginning, since some messages go on with the system's or the parser's own words.
    std::string output_start;
  };
  const auto status = work_ / "fendrel_agent_plugin_status.json";
  const auto config = work_ / "fendrel_agent_plugin_cfg.json";
  // The oversized files hold 5 << 20 = 5242880 bytes of filler, above the bound of 4194304. The
  // filler is a JSON string in one and leading spaces in the other, both valid JSON, so size alone
  // is the reason for refusal.
  const Row rows[] = {
      {"missing status file", [&] { std::filesystem::remove(status); },
       "error while reading config: open ./fendrel_agent_plugin_status.json:"},
      {"status of the wrong type", [&] { WriteText(status, R"({"IsVOVARUInstalled": "true"})"); },
       "error while reading config: json: cannot read string into \"IsVOVARUInstalled\""},
      {"configuration not JSON", [&] { WriteText(config, "{not json"); },
       "error while reading config: "},
      {"a list that is text", [&] { WriteText(config, R"({"LegacyServices": "x"})"); },
       "error while reading config: json: cannot read string into \"LegacyServices\""},
      {"a configuration far beyond any real one",
       [&] { WriteText(config, R"({"pad": ")" + std::string(5 << 20, 'x') + "\"}"); },
       "error while reading config: read fendrel_agent_plugin_cfg.json: file larger than 4194304 "
       "bytes"},
      {"a status file far beyond any real one",
       [&] { WriteText(status, std::string(5 << 20, ' ') + kStatus); },
       "error while reading config: read ./fendrel_agent_plugin_status.json: file larger than "
       "4194304 bytes"},
      {"a package signing key that is not one",
       [&] {
         // The first key is valid, so the message must point to the second, counted from one.
         WriteText(config,
                   nlohmann::json{{"PackageSigningKeys", {PublisherKey("a"), "AAAA"}}}.dump());
       },
       "error while reading config: PackageSigningKeys: key 2 of 2 is not an ECDSA P-256 public "
       "key in PEM: no PEM block (-----BEGIN ...)"},
      {"signing keys with no signature suffix",
       [&] {
         // The key is valid here, so the empty suffix is all that is left to refuse.
         WriteText(config, nlohmann::json{{"PackageSigningKeys", {PublisherKey("a")}},
                                          {"PackageSignatureSuffix", ""}}
                               .dump());
       },
       "error while reading config: PackageSignatureSuffix is empty: the signature's URL would be "
       "the package's own"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both files are written afresh for each row, because the row before may have removed or
    // spoiled either one.
    WriteText(status, kStatus);
    WriteText(config, kConfig);
    row.setup();
    const auto outcome = Run({}, Request("/fendrel/installBrevik"));
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(outcome.output.starts_with(row.output_start)) << outcome.output;
    // The error goes to standard output as plain text, not wrapped in a response.
    EXPECT_EQ(outcome.output.find("HTTP/1.1"), std::string::npos) << outcome.output;
  }
}

TEST_F(Plugin, AStateFileThatIsNoRegularFileIsRefusedUnread) {
  // An endless device behind a link, and a FIFO no one writes to: a read of
  // either would never end, an open of the FIFO not even begin.
  std::filesystem::create_symlink("/dev/zero", work_ / "endless.json");
  auto outcome = Run({"endless.json"}, Request("/fendrel/installBrevik"));
  EXPECT_EQ(outcome.exit_code, 1);
  // The link itself is refused, so the message names the link and not the device it leads to.
  EXPECT_EQ(outcome.output,
            "error while reading config: open endless.json: it is a link, not a regular file");
  // mkfifo fails when the path already exists, so the fixture's status file has to go first.
  std::filesystem::remove(work_ / "fendrel_agent_plugin_status.json");
  ASSERT_EQ(::mkfifo((work_ / "fendrel_agent_plugin_status.json").c_str(), 0600), 0);
  outcome = Run({}, Request("/fendrel/installBrevik"));
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(
      outcome.output,
      "error while reading config: open ./fendrel_agent_plugin_status.json: it is a FIFO, not "
      "a regular file");
}

// Members no field names are checked as JSON but not kept: a file near the
// bound full of them is read in the address space of a 32-bit process and far
// less. (A sanitizer's shadow memory needs more address space than any limit.)
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Plugin, MembersThatNameNoFieldCostNoMemory) {
  // Opens an array that the text after the padding closes. The length grows by two from 2 and
  // stops at 4194304 - 100 = 4194204 bytes.
  std::string padding = "[1";
  while (padding.size() < (4 << 20) - 100) padding += ",1";
  // The text around the padding adds 31 bytes, giving 4194235, which is 69 below the bound.
  // logLevel stands after the array, so it takes effect only if the reader gets through all the
  // padding.
  WriteText(work_ / "fendrel_agent_plugin_cfg.json",
            R"({"pad": )" + padding + R"(], "logLevel": "DEBUG"})");
  // ulimit -v counts in KiB, so 131072 is 128 MiB. The argument after the command string becomes
  // $0, and exec puts the plug-in in the shell's place, so the ChildProcess watches the plug-in
  // itself.
  ChildProcess plugin({"/bin/sh", "-c", "ulimit -v 131072; exec \"$0\"", program_.string()}, work_);
  plugin.Send(Request("/fendrel/installBrevik"));
  const auto outcome = plugin.Finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(Body(outcome.output)["statusDescription"],
            "ErrorHandleRequest Could not match to any route")
      << outcome.output;
  EXPECT_NE(Log().find("DEBUG  ReceiveRequest"), std::string::npos);  // the level was read
}
#endif

TEST_F(Plugin, RunningInstallerStopsTheStart) {
  const auto installer = machine_.folder() / "IRSETUP.exe";
  // A copy of sleep under the installer's name gives a live process with that executable name, and
  // 60 seconds keeps it there during the check.
  std::filesystem::copy_file("/bin/sleep", installer);
  ChildProcess running({installer.string(), "60"}, work_);
  // The installer is in the machine's process list before the plug-in looks.
  const auto listed = [] {
    // A listing that fails counts as not listed yet, and the loop below tries again.
    auto processes = platform::ListProcesses();
    return processes && std::ranges::any_of(*processes, [](const platform::ProcessEntry& p) {
             return p.executable == "IRSETUP.exe";
           });
  };
  // Polls for at least two seconds (1000 times 2 ms) before giving up.
  for (int i = 0; i < 1000 && !listed(); ++i) ::usleep(2000);
  ASSERT_TRUE(listed());
  const auto outcome = Run({}, Request("/fendrel/installBrevik"));
  EXPECT_EQ(outcome.exit_code, 1);
  // Unlike a configuration error, this refusal writes nothing to standard output; the log alone
  // gives the reason.
  EXPECT_EQ(outcome.output, "");
  EXPECT_NE(Log().find("fendrel-plugin entry/startup.cpp"), std::string::npos);
  EXPECT_NE(Log().find("ERROR  Installation-In-Progress Brevik installation Process in progress"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("Starting FENDREL-PLUGIN"), std::string::npos);
}

TEST_F(Plugin, WaitsWhileAnotherProcessHoldsTheGuard) {
  auto [held, error] = platform::NamedMutex::Create("Global\\fendrelpluginmutex");
  ASSERT_EQ(held.Wait(std::chrono::seconds(5)), platform::MutexWait::kAcquired);
  ChildProcess plugin(Command(), work_);
  plugin.Send(Request("/fendrel/installBrevik"));
  // A plug-in that did not wait would have answered long before this.
  ::usleep(300'000);
  // Still running and silent together show that it waits: a plug-in that had ended or answered
  // would fail one of the two.
  EXPECT_TRUE(plugin.Running());
  EXPECT_FALSE(plugin.HasOutput());
  // Must come before Finish, which would otherwise wait for a plug-in that is itself waiting for
  // this process.
  held.Release();
  const auto outcome = plugin.Finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Plugin, GoesOnWhenTheHolderDiesOrTheWaitEnds) {
  // A holder that is killed: the guard is abandoned and the plug-in goes on.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The holder has to be a process of its own, since it is the owner's death that abandons the
  // mutex.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child leaves through _exit or the signal and never returns into the test, so it does not
  // run the fixture's clean-up or the remaining tests a second time.
  if (holder == 0) {
    auto [mutex, error] = platform::NamedMutex::Create("Global\\fendrelpluginmutex");
    if (mutex.Wait(std::chrono::seconds(5)) != platform::MutexWait::kAcquired) ::_exit(1);
    (void)!::write(ready[1], "R", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);  // a holder that fails ends the read instead of hanging it
  char byte = 0;
  // Blocks until the child reports that it owns the mutex, so the plug-in cannot be started ahead
  // of it. It returns 0 if the child ended without writing.
  const auto got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ASSERT_EQ(got, 1);
  ChildProcess plugin(Command(), work_);
  plugin.Send(Request("/fendrel/installBrevik"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto outcome = plugin.Finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 200 OK\r\n"));

  // A holder that never lets go: after the (shortened) wait the plug-in runs anyway.
  auto [held, error] = platform::NamedMutex::Create("Global\\fendrelpluginmutex");
  // The killed holder left it abandoned; this process owns it now either way.
  const auto taken = held.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(taken == platform::MutexWait::kAcquired || taken == platform::MutexWait::kAbandoned);
  ASSERT_TRUE(standin::WriteWaitScale(machine_.machine(), 0.0001).has_value());  // 20 min → 120 ms
  // This process keeps the mutex throughout the run, so only the end of the wait can let the
  // plug-in go on.
  outcome = Run({}, Request("/fendrel/installBrevik"));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Plugin, LogStartsAtInfoThenTakesTheConfiguredLevel) {
  const auto answered = [&] {
    const auto outcome = Run({}, Request("/fendrel/installBrevik"));
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 200 OK\r\n")) << outcome.output;
  };
  answered();
  const std::regex starting(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ FENDREL-PLUGIN fendrel-plugin entry/startup\.cpp:\d+: INFO   Starting FENDREL-PLUGIN$)");
  // regex_match must match the whole string, so the log is tested line by line.
  std::istringstream lines(Log());
  bool found = false;
  for (std::string line; std::getline(lines, line);)
    found = found || std::regex_match(line, starting);
  EXPECT_TRUE(found) << Log();
  EXPECT_NE(
      Log().find("Read Status Config from fendrel_agent_plugin_status.json as : "
                 "{CurrentMD5Value: SetupType:YUPA IsVOVARUInstalled:false EnabledSetupType:}"),
      std::string::npos);
  EXPECT_EQ(Log().find("DEBUG  ReceiveRequest"), std::string::npos);  // INFO hides debug lines

  WriteText(work_ / "fendrel_agent_plugin_cfg.json", R"({"logLevel": "DEBUG"})");
  answered();
  // The log still holds the first run's lines, but the check above found no debug line among them,
  // so this one comes from the second run.
  EXPECT_NE(Log().find("DEBUG  ReceiveRequest"), std::string::npos);
  WriteText(work_ / "fendrel_agent_plugin_cfg.json", R"({"logLevel": "ERROR"})");
  // The earlier runs logged their start lines here, and the search below would find them.
  std::filesystem::remove(program_.parent_path() / "fendrel_agent_plugin.log");
  answered();
  // The start line is an INFO line, and its absence shows that the configured level is already in
  // force when it would be written.
  EXPECT_EQ(Log().find("Starting"), std::string::npos);
}

TEST_F(Plugin, ShortRunsKeepNoMoreRolledLogsThanConfigured) {
  WriteText(work_ / "fendrel_agent_plugin_cfg.json",
            R"({"maxLogFileSizeInMB": 1, "oldLogFileToKeep": 1})");
  const auto log = program_.parent_path() / "fendrel_agent_plugin.log";
  const auto rolledStamps = [&] {
    std::set<std::string> stamps;
    for (const auto& entry : std::filesystem::directory_iterator(program_.parent_path())) {
      const std::string name = entry.path().filename().string();
      // The prefix takes 21 of the 44 characters and leaves 23 for the stamp. Files that differ
      // only after that count as one rolled log.
      if (name.starts_with("fendrel_agent_plugin-")) stamps.insert(name.substr(0, 44));
    }
    return stamps;
  };
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    // A log one write short of its limit: every run rolls it once, then exits.
    WriteText(log, std::string(1024 * 1024, 'x'));
    const auto outcome = Run({}, Request("/fendrel/installBrevik"));
    EXPECT_EQ(outcome.exit_code, 0);
    // Checked after each run, since every run is a new process that must have removed surplus logs
    // before it exits.
    EXPECT_LE(rolledStamps().size(), 1u);
  }
  // The bound in the loop would also hold if nothing were ever rolled; exactly one shows that
  // rolling took place.
  EXPECT_EQ(rolledStamps().size(), 1u);
}

TEST_F(Plugin, BadOptionPrintsUsageAndIsLogged) {
  const auto outcome = Run({"--no-such-option"}, Request("/fendrel/installBrevik"));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_NE(outcome.output.find("Usage:"), std::string::npos) << outcome.output;
  // The request was supplied, yet the usage text takes the place of a response.
  EXPECT_EQ(outcome.output.find("HTTP/1.1"), std::string::npos);
  EXPECT_NE(Log().find("ERROR  Request-Error Unable to process Request"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace fendrel::test
