#include "platform/standin/machine.hpp"
#include "platform/standin/service_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fendrel::standin {
namespace {

// Also the file of the document "machine", so writing that document in Create is what turns a
// folder into a machine.
constexpr const char* kMarker = "machine.json";
// A file of its own, never replaced: documents are swapped by rename, and a lock on a replaced
// file would no longer keep anyone out.
constexpr const char* kLockFile = "machine.lock";
constexpr const char* kCallLog = "calls.log";
constexpr const char* kFailFolder = "fail";
constexpr const char* kHangFolder = "hang";
constexpr const char* kSlowFolder = "slow";
constexpr const char* kWaitLog = "waits.log";

// Reads errno itself, so it must be called before anything else can overwrite the failed call's
// value.
Error SystemCallError(std::string_view what, const std::filesystem::path& path) {
  return MakeError("{} {}: {}", what, path.string(), std::strerror(errno));
}

// Holds flock on the machine's lock file for its lifetime.
class FileLock {
 public:
  static Result<FileLock> Take(const std::filesystem::path& path, bool exclusive) {
    // The first session creates the file. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile; a flock lasts until every copy of its descriptor is closed, so an inherited one
    // would hold the lock on.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(SystemCallError("open", path));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      // The message is made before close, which may change errno.
      const Error error = SystemCallError("lock", path);
      ::close(fd);
      return Fail(error);
    }
    return FileLock(fd);
  }
  // The source is left with -1, so only one of the two objects closes the descriptor and drops the
  // lock.
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

std::filesystem::path DocumentPath(const std::filesystem::path& root, const std::string& name) {
  return root / (name + ".json");
}

}  // namespace

// Each document is read from disk once per session, so a Read after a Change sees the change. The
// returned pointer stays good for the session, because a std::map does not move its elements when
// others are added.
Result<Documents::Loaded*> Documents::Load(const std::string& name) {
  if (auto found = loaded_.find(name); found != loaded_.end()) return &found->second;
  Loaded loaded{nlohmann::ordered_json::object()};
  const auto path = DocumentPath(root_, name);
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON comes back as a discarded value; an empty file counts as bad
    // too, unlike an absent one.
    loaded.value = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (loaded.value.is_discarded() || !loaded.value.is_object()) {
      return Fail(MakeError("stand-in machine document {} is not a JSON object", path.string()));
    }
  } else if (std::filesystem::exists(path)) {
    // A document that is there but cannot be opened must not pass for an empty one, or the next
    // change would replace its contents.
    return Fail(SystemCallError("read", path));
  }
  return &loaded_.emplace(name, std::move(loaded)).first->second;
}

Result<const nlohmann::ordered_json*> Documents::Read(const std::string& name) {
  auto loaded = Load(name);
  if (!loaded) return Fail(loaded.error());
  return &(*loaded)->value;
}

// The document is marked before the caller touches it, so it is rewritten even if the caller then
// alters nothing. In a shared session the mark has no effect.
Result<nlohmann::ordered_json*> Documents::Change(const std::string& name) {
  auto loaded = Load(name);
  if (!loaded) return Fail(loaded.error());
  (*loaded)->changed = true;
  return &(*loaded)->value;
}

Result<> Documents::WriteChanged() {
  for (const auto& [name, loaded] : loaded_) {
    if (!loaded.changed) continue;
    const auto path = DocumentPath(root_, name);
    // Next to the document ("locks.json.tmp" for "locks.json"), so the rename stays within one
    // file system and replaces the old file in one step.
    auto temporary = path;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << loaded.value.dump(2) << '\n';
      // Buffered text reaches the file here, so a full disk shows up before the rename and the old
      // document stays as it was.
      if (!out.flush()) return Fail(SystemCallError("write", temporary));
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) return Fail(MakeError("rename {}: {}", temporary.string(), error.message()));
  }
  return {};
}

Result<Machine> Machine::FromEnvironment() {
  const char* root = std::getenv(kMachineVariable);
  if (root == nullptr || *root == '\0') {
    return Fail(MakeError("no stand-in machine: {} is not set", kMachineVariable));
  }
  if (!std::filesystem::is_regular_file(std::filesystem::path(root) / kMarker)) {
    return Fail(
        MakeError("{} is not a stand-in machine (no {}): run fendrel-machine init", root, kMarker));
  }
  // Made absolute so that a later change of the working directory does not move the machine.
  return Machine(std::filesystem::absolute(root));
}

Result<Machine> Machine::Create(const std::filesystem::path& root) {
  std::error_code error;
  // Creates `root` along with the drive; folders that exist already are no error.
  std::filesystem::create_directories(root / "drive_c", error);
  if (error) return Fail(MakeError("create {}: {}", root.string(), error.message()));
  Machine machine(std::filesystem::absolute(root));
  auto written = machine.Change([](Documents& documents) -> Result<> {
    auto settings = documents.Change("machine");
    if (!settings) return Fail(settings.error());
    **settings = {{"product_type", "workstation"}, {"wait_scale", 1.0}};
    return {};
  });
  if (!written) return Fail(written.error());
  return machine;
}

std::filesystem::path Machine::DriveFolder(char letter) const {
  return root_ / ("drive_" + Lower(std::string(1, letter)));
}

// The lock is declared before the documents and so outlives them, and WriteChanged runs while it
// is still held. If `work` fails or throws a JSON exception, its changes are dropped with the
// cache.
Result<> Machine::Locked(bool exclusive, const std::function<Result<>(Documents&)>& work) const {
  auto lock = FileLock::Take(root_ / kLockFile, exclusive);
  if (!lock) return Fail(lock.error());
  Documents documents(root_);
  try {
    if (auto done = work(documents); !done) return done;
  } catch (const nlohmann::json::exception& error) {
    // A document edited by hand into the wrong shape.
    return Fail(MakeError("stand-in machine {}: {}", root_.string(), error.what()));
  }
  return exclusive ? documents.WriteChanged() : Result<>{};
}

Result<> Machine::Read(const std::function<Result<>(Documents&)>& work) const {
  return Locked(false, work);
}

Result<> Machine::Change(const std::function<Result<>(Documents&)>& work) const {
  return Locked(true, work);
}

// Uses Change only for the exclusive lock, which keeps lines of different processes apart; the log
// is no document, so nothing is written back for it.
Result<> Machine::AppendLine(const char* log, std::string_view line) const {
  return Change([&](Documents&) -> Result<> {
    std::ofstream out(root_ / log, std::ios::binary | std::ios::app);
    out << line << '\n';
    if (!out.flush()) return Fail(SystemCallError("write", root_ / log));
    return {};
  });
}

// A log that does not exist yet reads as empty text, not as an error.
Result<std::string> Machine::ReadLog(const char* log) const {
  std::string lines;
  auto read = Read([&](Documents&) -> Result<> {
    std::ifstream in(root_ / log, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    lines = text.str();
    return {};
  });
  if (!read) return Fail(read.error());
  return lines;
}

Result<> Machine::RecordCall(std::string_view line) const {
  return AppendLine(kCallLog, line);
}

Result<std::string> Machine::Calls() const {
  return ReadLog(kCallLog);
}

Result<> Machine::RecordWait(std::chrono::milliseconds requested) const {
  return AppendLine(kWaitLog, std::to_string(requested.count()));
}

Result<std::string> Machine::Waits() const {
  return ReadLog(kWaitLog);
}

std::string FileLockName(const std::filesystem::path& file) {
  // Normalised by text alone, without looking at links: "/m/drive_c/a/../b" gives
  // "file:/m/drive_c/b". Letter case is kept, and the prefix keeps files and registry keys apart
  // in the one list.
  return "file:" + std::filesystem::absolute(file).lexically_normal().string();
}

std::string KeyLockName(std::string_view stored_key) {
  return "key:" + Lower(stored_key);
}

// Drops every entry of this name, plain or tied to a service, then adds at most one. Locking twice
// therefore leaves one entry, a new kind of lock replaces the old, and unlocking an unknown name
// does nothing.
Result<> Machine::SetLocked(std::string_view name, bool locked,
                            std::string_view whileRunning) const {
  return Change([&](Documents& documents) -> Result<> {
    auto locks = documents.Change("locks");
    if (!locks) return Fail(locks.error());
    // Creates the member as null when it is absent; the list is then built from nothing.
    auto& list = (**locks)["files"];
    auto kept = nlohmann::ordered_json::array();
    if (list.is_array()) {
      for (const auto& entry : list) {
        const bool same = entry.is_object() ? entry.value("name", "") == name : entry == name;
        if (!same) kept.push_back(entry);
      }
    }
    if (locked && whileRunning.empty()) kept.push_back(name);
    if (locked && !whileRunning.empty()) {
      // Two pairs that each start with a string make a JSON object, which is how a service's lock
      // is told from a plain string entry.
      kept.push_back({{"name", name}, {"while", whileRunning}});
    }
    list = std::move(kept);
    return {};
  });
}

// Answers false as well when the session fails, for example on a malformed document.
bool Machine::IsLocked(std::string_view name) const {
  bool locked = false;
  (void)Read([&](Documents& documents) -> Result<> {
    locked = IsLockedIn(documents, name);
    return {};
  });
  return locked;
}

namespace {

// Every locked name of a session.
std::vector<std::string> LockedNamesIn(Documents& documents) {
  std::vector<std::string> names;
  auto locks = documents.Read("locks");
  if (!locks) return names;
  const auto list = (*locks)->find("files");
  if (list == (*locks)->end() || !list->is_array()) return names;
  for (const auto& entry : *list) {
    if (entry.is_string()) names.push_back(entry.get<std::string>());
    // Held by a service's program: while the service runs.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    // A service that cannot be found, or is in any state but running, leaves the name unlocked;
    // the state is looked up afresh at each call.
    auto service = FindService(documents, entry.value("while", ""));
    if (service && *service && (**service).state == platform::ServiceState::kRunning) {
      names.push_back(entry["name"].get<std::string>());
    }
  }
  return names;
}

}  // namespace

// Registry key names are in the list too, with their "key:" prefix. A failed session gives an
// empty list.
std::vector<std::string> Machine::LockedFiles() const {
  std::vector<std::string> names;
  (void)Read([&](Documents& documents) -> Result<> {
    names = LockedNamesIn(documents);
    return {};
  });
  return names;
}

bool IsLockedIn(Documents& documents, std::string_view name) {
  const std::vector<std::string> names = LockedNamesIn(documents);
  // An exact comparison, so `name` must be in the form FileLockName or KeyLockName gives.
  return std::ranges::find(names, name) != names.end();
}

namespace {

// A marker file per program name, in one folder of the machine per switch.
Result<> SetProgramMarker(const std::filesystem::path& folder, std::string_view program, bool on) {
  // Lower case makes "SC.EXE" and "sc.exe" one marker. `program` must be a bare file name, since
  // joining an absolute path would discard the folder.
  const auto marker = folder / Lower(program);
  std::error_code error;
  if (on) {
    std::filesystem::create_directories(folder, error);
    if (!error) std::ofstream(marker).put('\n');
  } else {
    // Removing a marker that is not there is no error, so switching off twice succeeds.
    std::filesystem::remove(marker, error);
  }
  if (error) return Fail(MakeError("{}: {}", marker.string(), error.message()));
  return {};
}

}  // namespace

Result<> Machine::SetFailing(std::string_view program, bool failing) const {
  return SetProgramMarker(root_ / kFailFolder, program, failing);
}

bool Machine::IsFailing(std::string_view program) const {
  return std::filesystem::exists(root_ / kFailFolder / Lower(program));
}

Result<> Machine::SetHanging(std::string_view program, bool hanging) const {
  return SetProgramMarker(root_ / kHangFolder, program, hanging);
}

bool Machine::IsHanging(std::string_view program) const {
  return std::filesystem::exists(root_ / kHangFolder / Lower(program));
}

Result<> Machine::SetSlow(std::string_view program, int seconds) const {
  const auto folder = root_ / kSlowFolder;
  if (auto set = SetProgramMarker(folder, program, seconds > 0); !set) return set;
  // Opening the marker again truncates it, so the number replaces the line break SetProgramMarker
  // put there.
  if (seconds > 0) std::ofstream(folder / Lower(program)) << seconds << '\n';
  return {};
}

int Machine::SlowSeconds(std::string_view program) const {
  std::ifstream marker(root_ / kSlowFolder / Lower(program));
  int seconds = 0;
  // Without a marker, or with one that holds no number, the extraction fails and the program is
  // not slow.
  return marker >> seconds ? seconds : 0;
}

Result<ProductType> ReadProductType(const Machine& machine) {
  ProductType type = ProductType::kWorkstation;
  auto read = machine.Read([&](Documents& documents) -> Result<> {
    auto settings = documents.Read("machine");
    if (!settings) return Fail(settings.error());
    // An absent member means a workstation. The spelling must match exactly: "Server" is an error,
    // not a server.
    const std::string text = (*settings)->value("product_type", "workstation");
    if (text == "server") {
      type = ProductType::kServer;
    } else if (text == "domain-controller") {
      type = ProductType::kDomainController;
    } else if (text != "workstation") {
      return Fail(MakeError("unknown product type \"{}\" in the stand-in machine", text));
    }
    return {};
  });
  if (!read) return Fail(read.error());
  return type;
}

Result<> WriteProductType(const Machine& machine, ProductType type) {
  return machine.Change([&](Documents& documents) -> Result<> {
    auto settings = documents.Change("machine");
    if (!settings) return Fail(settings.error());
    (**settings)["product_type"] = type == ProductType::kServer             ? "server"
                                   : type == ProductType::kDomainController ? "domain-controller"
                                                                            : "workstation";
    return {};
  });
}

Result<double> ReadWaitScale(const Machine& machine) {
  double scale = 1.0;
  auto read = machine.Read([&](Documents& documents) -> Result<> {
    auto settings = documents.Read("machine");
    if (!settings) return Fail(settings.error());
    const auto found = (*settings)->find("wait_scale");
    // Leaves the scale at 1.0, so waits last as long as asked.
    if (found == (*settings)->end()) return {};
    if (!found->is_number() || found->get<double>() < 0) {
      return Fail(MakeError("the stand-in machine's wait scale is not a number of 0 or more"));
    }
    scale = found->get<double>();
    return {};
  });
  if (!read) return Fail(read.error());
  return scale;
}

Result<> WriteWaitScale(const Machine& machine, double scale) {
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(scale >= 0)) return Fail(MakeError("a wait scale is a number of 0 or more"));
  return machine.Change([&](Documents& documents) -> Result<> {
    auto settings = documents.Change("machine");
    if (!settings) return Fail(settings.error());
    (**settings)["wait_scale"] = scale;
    return {};
  });
}

Result<std::string> ReadKillStep(const Machine& machine) {
  std::string step;
  auto read = machine.Read([&](Documents& documents) -> Result<> {
    auto settings = documents.Read("machine");
    if (!settings) return Fail(settings.error());
    const auto found = (*settings)->find("kill_at_step");
    // A member that is not a string counts as no step.
    if (found != (*settings)->end() && found->is_string()) step = found->get<std::string>();
    return {};
  });
  if (!read) return Fail(read.error());
  return step;
}

Result<> WriteKillStep(const Machine& machine, std::string_view step) {
  return machine.Change([&](Documents& documents) -> Result<> {
    auto settings = documents.Change("machine");
    if (!settings) return Fail(settings.error());
    // No step is stored as no member at all, which ReadKillStep gives back as an empty string.
    if (step.empty()) {
      (*settings)->erase("kill_at_step");
    } else {
      (**settings)["kill_at_step"] = std::string(step);
    }
    return {};
  });
}

std::optional<FileFault> ReadFileFault(const std::filesystem::path& root) {
  std::ifstream in(root / kFileFaultFile);
  FileFault fault;
  std::string action;
  // Operations count from 1, so 0 means no fault, as does a missing or incomplete file. For
  // example, "3 5" with "*.txt" on the next line fails the third matching operation with error
  // number 5.
  if (!(in >> fault.at >> action) || fault.at == 0) return std::nullopt;
  if (action == "kill") {
    fault.kill = true;
  } else {
    const auto [end, error] =
        std::from_chars(action.data(), action.data() + action.size(), fault.error);
    // The whole word must be a positive number that fits an int: "13x", "-5" and "0" all give no
    // fault.
    if (error != std::errc() || end != action.data() + action.size() || fault.error <= 0) {
      return std::nullopt;
    }
  }
  in >> std::ws;
  // Takes the rest of the line, so a pattern may contain spaces; when none is left, `on` stays
  // empty.
  std::getline(in, fault.on);
  return fault;
}

Result<> WriteFileFault(const Machine& machine, std::optional<FileFault> fault) {
  std::error_code ec;
  // The old setting, claim and result go before the new setting is written, so a process that
  // reads the new one does not meet an earlier claim. Files already absent are no error.
  for (const char* name : {kFileFaultFile, kFileFaultClaim, kFileFaultFired}) {
    std::filesystem::remove(machine.root() / name, ec);
    if (ec) return Fail(MakeError("remove {}: {}", (machine.root() / name).string(), ec.message()));
  }
  if (!fault) return {};
  std::ofstream out(machine.root() / kFileFaultFile);
  // With `kill` set, the error number is not stored and reads back as 0.
  out << fault->at << ' ' << (fault->kill ? std::string("kill") : std::to_string(fault->error))
      << '\n'
      << fault->on << '\n';
  if (!out.flush()) return Fail(MakeError("write {}", (machine.root() / kFileFaultFile).string()));
  return {};
}

}  // namespace fendrel::standin
