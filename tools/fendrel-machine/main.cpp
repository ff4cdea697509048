// fendrel-machine: creates, inspects and changes a stand-in Windows machine,
// and stands in for the Windows programs the plug-in runs.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "large_package.hpp"
#include "machine_commands.hpp"
#include "plugin/model/update_steps.hpp"
#include "standin_programs.hpp"

namespace {

using namespace fendrel::machine_tool;

constexpr const char* kDescription =
    R"(fendrel-machine - the stand-in Windows machine of the Linux builds

The machine is the folder named by FENDREL_MACHINE: its registry, its services,
its OS kind and wait scale, and its drives (drive_c/, ...). Windows paths such as
C:\Program Files (x86)\VOVARU name files under drive_c/ (letter case ignored).

Stand-in programs (put tools/standin/bin first on PATH to use them):
  fendrel-machine taskkill /im NAME [/T] [/F]     end host processes by file name
  fendrel-machine regsvr32 /s PATH                 record a library's registration
  fendrel-machine powershell -nologo -noprofile "Start-BitsTransfer -Source \"URL\" -Destination \"PATH\" [-RetryTimeout S]"
  fendrel-machine agent ROLE PROGRAM [ARGS...]     a program of the stand-in legacy agent
Each records its call line (see `calls`) and fails with status 1 when its file
name is marked with `fail`.)";

// Runs a command's work: its error goes to standard error and ends the tool.
void Run(const fendrel::Result<>& done) {
  // Returns only when the command succeeded. The init and helpdesk-regid callbacks rely on that:
  // what follows a failing Run in them is not reached.
  if (!done) {
    fmt::print(stderr, "fendrel-machine: {}\n", done.error());
    // The exit comes from inside app.parse, so main's own return is skipped. Status 1 means that
    // the command failed, while misuse of the command line gives 2.
    std::exit(1);
  }
}

// CLI11 keeps references to the variables its options fill and runs the callbacks during
// app.parse, after this function has returned. The variables are static for that reason; locals
// would be gone by then. One set can serve every subcommand here because exactly one of them is
// accepted per run.
void AddRegistryCommands(CLI::App& app) {
  auto* reg =
      app.add_subcommand("reg", "Read and change the registry (keys HKLM\\... or HKCU\\...)");
  reg->require_subcommand(1);
  static RegistryTarget target;
  // Without a name, get prints every value and delete removes the whole key, so the difference
  // between absent and given matters. The set command fills value_name instead, since it cannot
  // work without a name.
  static std::optional<std::string> name;
  static std::string type = "REG_SZ", data, value_name;
  // Adds what every registry subcommand takes. It is called before a subcommand adds its own
  // options, which makes the key the first positional argument.
  const auto common = [](CLI::App* command) {
    command->add_flag("--32", target.view32, "use the 32-bit view (HKLM\\SOFTWARE\\WOW6432Node)");
    command->add_option("key", target.key, "the key, such as HKLM\\SOFTWARE\\VOVARU")->required();
  };
  auto* get = reg->add_subcommand("get", "print a value's data, or every value of the key");
  common(get);
  get->add_option("name", name, "the value's name");
  get->callback([] { Run(RegistryGet(target, name)); });
  auto* set = reg->add_subcommand("set", "set a value, creating the key when needed");
  common(set);
  // Positional arguments are filled in the order they are added. After common has added the key,
  // `reg set HKLM\SOFTWARE\VOVARU siteid 70001` gives that key, the name siteid and the data
  // 70001.
  set->add_option("name", value_name, "the value's name")->required();
  set->add_option("data", data, "the data: text, or a decimal number")->required();
  set->add_option("--type", type, "REG_SZ (default), REG_EXPAND_SZ, REG_DWORD or REG_QWORD");
  // Type and data are handed on as the text that was typed; no check is put on either option here.
  set->callback([] { Run(RegistrySet(target, value_name, type, data)); });
  auto* remove = reg->add_subcommand("delete", "delete a value, or the key with all below it");
  common(remove);
  remove->add_option("name", name, "the value's name (none: the key)");
  remove->callback([] { Run(RegistryDelete(target, name)); });
  auto* list = reg->add_subcommand("list", "list a key's subkeys (ending in \\) and values");
  common(list);
  list->callback([] { Run(RegistryList(target)); });
  static std::string toggle;
  auto* refuse = reg->add_subcommand(
      "refuse-writes", "make every value write to the key fail, access denied (on), or work (off)");
  common(refuse);
  refuse->add_option("switch", toggle, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
  // IsMember lets only the exact words on and off through, in lower case, so a toggle that is not
  // "on" can only be "off" by now.
  refuse->callback([] { Run(RegistryRefuseWrites(target, toggle == "on")); });
}

// Works as AddRegistryCommands does: static variables shared by the subcommands, filled by CLI11
// and read by the callbacks during app.parse.
void AddServiceCommands(CLI::App& app) {
  auto* svc = app.add_subcommand("svc", "Read and change the services");
  svc->require_subcommand(1);
  // The state starts as "stopped" for the sake of add, where --state may be left out. The
  // set-state command requires the word, so the default does not reach it.
  static std::string name, image, state = "stopped", toggle;
  // This list is help text and not a check: any word passes the parser and goes to ServiceAdd or
  // ServiceSetState as typed.
  const char* kStates =
      "stopped, start-pending, stop-pending, running, continue-pending, pause-pending or paused";
  auto* add = svc->add_subcommand("add", "install a service (or change an installed one)");
  add->add_option("name", name, "the service's name")->required();
  add->add_option("--image", image, "its image path (command line)")->required();
  add->add_option("--state", state, std::string("its state: ") + kStates);
  add->callback([] { Run(ServiceAdd(name, image, state)); });
  auto* show = svc->add_subcommand("state", "print a service's state");
  show->add_option("name", name, "the service's name")->required();
  show->callback([] { Run(ServiceState(name)); });
  auto* set = svc->add_subcommand("set-state", "change a service's recorded state");
  set->add_option("name", name, "the service's name")->required();
  set->add_option("state", state, kStates)->required();
  set->callback([] { Run(ServiceSetState(name, state)); });
  // Both switches have the same shape, so one loop makes them. The string is the subcommand's name
  // and also the switch name that ServiceSwitch receives.
  for (const char* which : {"start-fails", "stop-hangs"}) {
    auto* command = svc->add_subcommand(
        which, std::string(which) == "start-fails"
                   ? "make every start of the service fail (on) or work again (off)"
                   : "make a stop leave the service stop-pending (on) or work again (off)");
    command->add_option("name", name, "the service's name")->required();
    command->add_option("switch", toggle, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    // The pointer is captured by value because the loop variable is gone when the callback runs.
    // The string literal it points to lives as long as the program.
    command->callback([which] { Run(ServiceSwitch(name, which, toggle == "on")); });
  }
  auto* remove = svc->add_subcommand("delete", "remove a service");
  remove->add_option("name", name, "the service's name")->required();
  remove->callback([] { Run(ServiceDelete(name)); });
  svc->add_subcommand("list", "list the services: name, state, image path, switches")->callback([] {
    Run(ServiceList());
  });
}

// Registers every command that belongs to neither the registry nor the services. Several commands
// share a variable under different meanings: path is a Windows path for lock, a host or Windows
// path for path, the output folder for package and the output file for large-package. This works
// because only one subcommand runs.
void AddMachineCommands(CLI::App& app) {
  static std::string root, path, program, edition, toggle, step, windows_program, windows_library;
  // Optional rather than empty by default, so that the callbacks can pass on "not given". For the
  // os command, that is the difference between printing the kind and setting it.
  static std::optional<std::string> kind, process, regid_text;
  static bool random_regid = false, throw_at = false, pause_at = false, read_only_file = false;
  static std::optional<double> scale;
  static bool server = false, force = false, to_windows = false;
  static int version = 1;
  static PackageExtras extras;
  // Sixty-four bits wide, since large-package is meant for sizes beyond 32 bits: 4294967296 bytes,
  // which is 4 GiB, is already one more than 32 bits can hold.
  static std::uint64_t large_size = 0;

  auto* init = app.add_subcommand(
      "init",
      "Make a fresh machine: a workstation with the Talvora host service registered "
      "(ImagePath under C:\\Program Files (x86)\\Talvora) and its folders");
  init->add_option("folder", root, "the machine's folder (default: $FENDREL_MACHINE)");
  init->add_flag("--server", server, "make it a server");
  init->add_flag("--force", force, "replace a folder that is not empty");
  init->callback([] {
    // A folder on the command line wins over FENDREL_MACHINE, which is looked at only when none
    // was given.
    if (root.empty()) {
      const char* from_environment = std::getenv("FENDREL_MACHINE");
      // An unset variable and an empty one are treated alike. Run ends the tool on this error, so
      // a null pointer never reaches the assignment below.
      if (from_environment == nullptr || *from_environment == '\0') {
        Run(fendrel::Fail(fendrel::MakeError("name the folder, or set FENDREL_MACHINE")));
      }
      root = from_environment;
    }
    Run(Init(root, server, force));
  });

  auto* translate = app.add_subcommand("path", "Print the host path of a Windows path");
  translate->add_option("path", path, "a Windows path such as C:\\Windows")->required();
  translate->add_flag("--windows", to_windows, "the other way: a host path's Windows path");
  translate->callback([] { Run(TranslatePath(path, to_windows)); });

  auto* os = app.add_subcommand("os", "Print or set the OS kind");
  os->add_option("kind", kind, "workstation or server");
  os->callback([] { Run(ProductTypeCommand(kind)); });

  auto* wait = app.add_subcommand(
      "wait-scale", "Print or set the factor of every fixed wait of the plug-in (0: no waits)");
  // The check refuses a negative factor while parsing, so `wait-scale -1` ends with status 2 and
  // the callback does not run. Zero is accepted.
  wait->add_option("scale", scale, "a number of 0 or more")->check(CLI::NonNegativeNumber);
  wait->callback([] { Run(WaitScaleCommand(scale)); });

  app.add_subcommand("calls", "Print the call lines of the programs run on the machine")
      ->callback([] { Run(CallsCommand()); });
  app.add_subcommand("waits",
                     "Print the fixed waits the plug-in asked for, in milliseconds before "
                     "scaling, one per line")
      ->callback([] { Run(WaitsCommand()); });

  auto* kill = app.add_subcommand(
      "kill-at", "Make the plug-in kill itself (SIGKILL) when it reaches a named step");
  // A name the plug-in never reaches would never fire: only its steps are taken.
  std::vector<std::string> steps{""};
  // The list starts with the empty string so that an empty step passes the check and can clear the
  // setting. IsMember keeps its own copy of the list, so the list itself may be a local.
  steps.insert(steps.end(), fendrel::model::step::kUpdate.begin(),
               fendrel::model::step::kUpdate.end());
  // These two are added by hand next to the steps of kUpdate. A new step that kUpdate does not
  // hold has to be added here as well, or the parser refuses its name.
  steps.emplace_back(fendrel::model::step::kAssembling);
  steps.emplace_back(fendrel::model::step::kRegistering);
  // The step is not required: `kill-at` alone leaves it empty, which has the same effect as giving
  // an empty one.
  kill->add_option("step", step,
                   "an update's downloaded, stopping (the first service stopped), stopped, "
                   "renamed, unpacking, unpacked, uninstall-data, carried-over, finished (the "
                   "journal gone) or registered (and, built from the kept package, assembling "
                   "before downloaded); a regeneration's stopping, stopped or registering; empty: "
                   "never")
      ->check(CLI::IsMember(steps));
  // The option is kept in a variable so that --pause can name it as excluded. Giving both flags is
  // then a parse error, and the callback has at most one of them to deal with.
  auto* throws =
      kill->add_flag("--throw", throw_at, "throw an exception there instead of being killed");
  kill->add_flag("--pause", pause_at,
                 "hold the first plug-in that gets there until the machine's file \"paused\", "
                 "which it makes, is removed")
      ->excludes(throws);
  // The way of stopping travels in front of the step's name in one string: `kill-at stopped
  // --throw` passes "throw:stopped", --pause gives "pause:stopped", and neither gives "stopped".
  // An empty step is tested first and stays empty even with a flag, so that it still clears the
  // setting instead of becoming "throw:".
  kill->callback([] {
    Run(KillAtCommand(step.empty() ? step
                      : throw_at   ? "throw:" + step
                      : pause_at   ? "pause:" + step
                                   : step));
  });

  static std::vector<std::string> fault;
  static std::string fault_on;
  auto* failIo = app.add_subcommand(
      "fail-io",
      "Make the Nth file operation (open, write, sync, rename, remove, make-folder, list, "
      "attributes) of the plug-in on the machine's drives fail with ERRNO, once, or with 'kill' "
      "end the plug-in there (SIGKILL); 'off' clears it; alone, print what is set or what failed");
  // The number of words tells the forms apart: none prints, one is off, two are a count with an
  // error or with kill, as in `fail-io 3 ENOSPC`. The parser limits only the number; the words
  // themselves go to FailIoCommand unchecked.
  failIo->add_option("fault", fault, "N ERRNO (ENOSPC, EIO, EACCES or a number), N kill, or off")
      ->expected(0, 2);
  failIo->add_option("--on", fault_on,
                     "count only operations on files whose host path matches this pattern ('*' "
                     "for any run of characters, letter case ignored)");
  failIo->callback([] { Run(FailIoCommand(fault, fault_on)); });

  auto* regid = app.add_subcommand(
      "helpdesk-regid", "Make the stand-in QELHelpDesk.exe register the agent with this REGID");
  // Kept so that --random can exclude it. A fixed REGID and a random one cannot be asked for
  // together.
  auto* fixed = regid->add_option("regid", regid_text, "the REGID text, written as it is");
  regid->add_flag("--random", random_regid, "a fresh random REGID each time again (the default)")
      ->excludes(fixed);
  regid->callback([] {
    // Since the parser refuses both at once, giving neither is the one case left to turn down.
    // Without this test a bare `helpdesk-regid` would pass nullopt on and silently forget the
    // fixed REGID.
    if (!random_regid && !regid_text) {
      Run(fendrel::Fail(fendrel::MakeError("give the REGID, or --random")));
    }
    Run(HelpDeskRegIDCommand(random_regid ? std::nullopt : regid_text));
  });

  auto* lock = app.add_subcommand(
      "lock", "Lock a file against deletion (on), as an open file on Windows, or unlock it (off)");
  lock->add_option("path", path, "a Windows path such as C:\\VOVARU\\VC_redist.x86.exe")
      ->required();
  lock->add_option("switch", toggle, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  static std::string whileRunning;
  // Left out, the service name stays empty and LockCommand receives the empty string.
  lock->add_option("--while-running", whileRunning,
                   "held only while this service runs, as its program is on Windows");
  lock->callback([] { Run(LockCommand(path, toggle == "on", whileRunning)); });

  auto* fail =
      app.add_subcommand("fail", "Make a program fail on purpose (on) or work again (off)");
  fail->add_option("program", program, "its file name, such as QELHelpDesk.exe")->required();
  fail->add_option("switch", toggle, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  fail->callback([] { Run(FailCommand(program, toggle == "on")); });

  auto* hang = app.add_subcommand(
      "hang", "Make a program hang on purpose, never ending by itself (on), or work again (off)");
  hang->add_option("program", program, "its file name, such as uninstall.exe")->required();
  hang->add_option("switch", toggle, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  hang->callback([] { Run(HangCommand(program, toggle == "on")); });

  static int seconds = 0;
  auto* slow = app.add_subcommand(
      "slow", "Make a program wait SECONDS before it does its work (0: at once again)");
  slow->add_option("program", program, "its file name, such as uninstall.exe")->required();
  // Zero is a valid wait and is how a slow program is made quick again; a negative one is refused
  // while parsing.
  slow->add_option("seconds", seconds, "the wait")->required()->check(CLI::NonNegativeNumber);
  slow->callback([] { Run(SlowCommand(program, seconds)); });

  auto* ps = app.add_subcommand("ps", "List the running processes: pid, parent, executable name");
  ps->add_option("name", process, "only those with this executable name");
  ps->callback([] { Run(ProcessesCommand(process)); });

  auto* package =
      app.add_subcommand("package",
                         "Write the stand-in legacy agent's package: VOVARU.zip, its digest file "
                         "VOVARU.zip.MD5 and the published MD5 text VOVARU.md5");
  package->add_option("--edition", edition, "YUPA (desktop) or WIRA (server)")
      ->required()
      ->check(CLI::IsMember({"YUPA", "WIRA"}));
  package->add_option("--version", version, "the package's version number");
  package->add_option("--out", path, "the folder to write into")->required();
  package->add_option("--padding-mib", extras.padding_mib,
                      "add data\\padding.bin of this many MiB that do not compress");
  package
      ->add_option("--padding-files", extras.padding_files,
                   "spread the padding over this many files, data\\padding\\NNN.bin")
      ->check(CLI::Range(0, 999));
  package->add_flag("--shared-padding", extras.shared_padding,
                    "the padding's bytes the same in every version (by default they change with "
                    "it), so that two versions share them");
  package->add_option("--program-mib", extras.program_mib,
                      "add bin\\PEXOEngine.exe, a program of this many MiB that do not compress, "
                      "whose bytes change with the version");
  package
      ->add_option("--small-files", extras.small_files,
                   "add this many files of one byte, data\\small\\NNNNN.txt: next to "
                   "nothing declared, a block of the disk each once unpacked")
      ->check(CLI::Range(0, 99999));
  package->add_option("--extra-entry", extras.entries,
                      "add an entry under exactly this archive name (UTF-8, '/' between folders, "
                      "such as VOVARU/a.exe:stream), holding its name; may be repeated");
  package->add_option("--windows-programs", windows_program,
                      "every program of the agent a copy of this Windows program (the stand-in "
                      "agent built as fendrel-standin-agent.exe) instead of its script");
  package->add_option("--windows-library", windows_library,
                      "every library of the agent a copy of this Windows library "
                      "(fendrel-standin-library.dll)");
  package->add_flag("--read-only-file", read_only_file,
                    "add Help\\readme.txt marked read-only, as packages made on Windows can carry");
  // Stays empty without --sign, which PackageCommand takes as a package to be left unsigned.
  static std::string signing_key;
  package->add_option("--sign", signing_key,
                      "write VOVARU.zip.sig too: the zip's signature by this ECDSA P-256 private "
                      "key (PEM), as `openssl dgst -sha256 -sign KEY` writes it");
  package->callback([] {
    // The path is the folder given with --out. The edition is exactly YUPA or WIRA at this point,
    // since its check is case-sensitive and the option is required.
    Run(PackageCommand(edition, version, path, extras, windows_program, windows_library,
                       read_only_file, signing_key));
  });

  auto* large = app.add_subcommand(
      "large-package",
      "Write a zip whose stored member VOVARU\\large.bin holds SIZE zero bytes as a hole, "
      "then VOVARU\\version.txt: a package past 32-bit sizes that takes no disk");
  // Required and without a lower limit, so a small size is accepted too.
  large->add_option("--size", large_size, "the member's size in bytes")->required();
  large->add_option("--out", path, "the zip to write")->required();
  large->callback([] { Run(WriteLargePackage(path, large_size)); });
}

}  // namespace

int main(int argc, char** argv) {
  // The stand-in programs take their arguments exactly as Windows programs do.
  if (argc >= 2) {
    const std::string command = argv[1];
    // Everything after the command's name, empty when argc is 2. For `taskkill /im
    // PEXOScheduler.exe /f` it holds three words.
    const std::vector<std::string> rest(argv + 2, argv + argc);
    // These names have to be caught before CLI11 sees them: it would read an argument such as
    // -nologo as a run of one-letter flags and refuse it.
    if (command == "taskkill") return TaskKill(rest);
    if (command == "regsvr32") return RegSvr32(rest);
    if (command == "powershell") return PowerShell(rest);
    if (command == "agent") {
      if (rest.size() < 2) {
        fmt::print(stderr, "usage: fendrel-machine agent ROLE PROGRAM [ARGS...]\n");
        return 1;
      }
      // The first two words are the role and the program's path. Only what follows them is passed
      // on as the arguments the program was called with, and that may be nothing.
      return AgentProgram(rest[0], rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()));
    }
  }
  CLI::App app(kDescription, "fendrel-machine");
  // Asks for exactly one subcommand, so a bare `fendrel-machine` is misuse and ends with status 2.
  app.require_subcommand(1);
  AddMachineCommands(app);
  AddRegistryCommands(app);
  AddServiceCommands(app);
  try {
    // The chosen command's callback runs inside this call, so the work is done when it returns. A
    // command that fails leaves through Run and not through the handler below, which sees parse
    // errors and requests for help.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help asked for prints it and succeeds; any misuse is status 2.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return 0;
}
