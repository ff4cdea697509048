/*
 * Turns JSON files into typed records kept in one static object, and hands out pointers into that
 * object rather than copies. Each read decodes into a temporary first and moves it into the record
 * only once it has succeeded. The updates go the other way: they change the record in memory, then
 * serialize it to the path they are given. Nothing here locks the records, so callers must keep
 * concurrent reads and updates apart.
 */
#include "plugin/config/config.hpp"

#include "common/json/record.hpp"
#include "common/json/serializer.hpp"
#include "common/logger/logger.hpp"
#include "platform/file.hpp"

namespace fendrel::config {
namespace {

constexpr std::string_view kTxn = "fendrel-plugin";
constexpr std::string_view kParseCode = "Unable-To-Parse-Data";
constexpr std::string_view kStatusReading = "Reading configuration from Status JSON";
// These files hold a few kilobytes; anything far larger is not one of them.
constexpr std::size_t kMaxFileBytes = 4 << 20;

// Decoded cannot be deduced from a lambda passed as a std::function, so callers that pass one name
// the type explicitly.
template <typename Decoded>
Result<Decoded> ReadAndDecode(const std::string& path,
                              const std::function<Result<Decoded>(std::string_view)>& decode) {
  // The bound is 4 << 20, or 4,194,304 bytes.
  auto text = platform::ReadRegularFile(path, kMaxFileBytes);
  if (!text) return Fail(text.error());
  return decode(*text);
}

// Reads and decodes a configuration-style file (the configuration and the
// move-site file share their log lines).
template <typename Decoded>
Result<Decoded> ReadLikeConfig(const std::string& path,
                               const std::function<Result<Decoded>(std::string_view)>& decode) {
  auto log = logger::Get();
  log->Debug(kTxn, "Looking for JSON config file ({})", path);
  auto result = ReadAndDecode(path, decode);
  if (!result) {
    log->Error(kTxn, kParseCode, "Reading configuration from JSON ({}) failed: {}", path,
               result.error());
    return result;
  }
  log->Debug(kTxn, "Configuration has been read from JSON ({}) successfully\n", path);
  return result;
}

// Decoding starts from a fresh R, so no value of an earlier read can linger in the result.
template <typename R>
Result<R> DecodeRecord(std::string_view text) {
  R record;
  if (auto read = json::Decode(text, record); !read) return Fail(read.error());
  return record;
}

}  // namespace

// The object is built on the first call and lives until the process ends, so the addresses of
// config and status never change; a later read replaces what earlier pointers show.
ProcessRecords& Records() {
  static ProcessRecords records;
  return records;
}

// Assigns in place: pointers to config and status stay valid and see the defaults, while a pointer
// to the move-site record dangles.
void ResetRecords() {
  Records() = ProcessRecords{};
}

// Stops at the first key that does not parse, so either the whole list is returned or none of it.
// With three keys of which the second is bad, i is 1 and the message says "key 2 of 3".
Result<std::vector<crypto::P256PublicKey>> PackageSigningKeys(const model::PluginConfig& config) {
  std::vector<crypto::P256PublicKey> keys;
  const auto& texts = config.PackageSigningKeys;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto key = crypto::ReadP256PublicKey(texts[i]);
    if (!key) {
      return Fail(WrapError(key.error(),
                            "PackageSigningKeys: key {} of {} is not an ECDSA P-256 public key "
                            "in PEM: {}",
                            i + 1, texts.size(), key.error()));
    }
    keys.push_back(*std::move(key));
  }
  // Without keys the suffix is not looked at, so a configuration that sets neither passes and
  // gives an empty list.
  if (!keys.empty() && config.PackageSignatureSuffix.empty()) {
    return Fail(
        MakeError("PackageSignatureSuffix is empty: the signature's URL would be the "
                  "package's own"));
  }
  return keys;
}

Result<model::PluginConfig*> ReadConfigFromJSON(const std::string& path) {
  // The keys are checked inside the decoder so that a bad one takes the same logged failure path
  // as malformed JSON, before the process-wide record is touched. The parsed keys are dropped
  // here; a caller that needs them calls PackageSigningKeys on the loaded configuration.
  const auto decode = [](std::string_view text) -> Result<model::PluginConfig> {
    auto config = DecodeRecord<model::PluginConfig>(text);
    if (!config) return config;
    if (auto keys = PackageSigningKeys(*config); !keys) return Fail(keys.error());
    return config;
  };
  auto config = ReadLikeConfig<model::PluginConfig>(path, decode);
  if (!config) return Fail(config.error());
  // Filled in before the record is stored, so readers of the process-wide configuration need no
  // fallback of their own for an empty key.
  if (config->RegistrationTokenKey.empty()) {
    config->RegistrationTokenKey = model::DefaultRegistrationTokenKey();
  }
  Records().config = *std::move(config);
  return &Records().config;
}

// Shares ReadAndDecode with the configuration but not ReadLikeConfig, because its log lines are
// worded differently.
Result<model::StatusConfig*> ReadConfigFromStatusFile(const std::string& path) {
  auto log = logger::Get();
  log->Debug(kTxn, "Looking for Status JSON config file ({})", path);
  auto status = ReadAndDecode<model::StatusConfig>(path, DecodeRecord<model::StatusConfig>);
  if (!status) {
    log->Error(kTxn, kParseCode, "{} {} failed: {}\n", kStatusReading, path, status.error());
    return Fail(status.error());
  }
  log->Debug(kTxn, "{} {} successfully\n", kStatusReading, path);
  // Record and path are set together and only after a successful read, so statusPath still belongs
  // to the record in memory when a read of another file fails.
  Records().status = *std::move(status);
  Records().statusPath = path;
  return &Records().status;
}

// Logs nothing and leaves statusPath alone; reporting a failure is up to the caller.
Result<> ReloadStatus(model::StatusConfig& record, const std::string& path) {
  auto status = ReadAndDecode<model::StatusConfig>(path, DecodeRecord<model::StatusConfig>);
  if (!status) return Fail(status.error());
  record = *std::move(status);
  return {};
}

Result<model::MoveSiteConfig*> ReadMoveSiteFromJSON(const std::string& path) {
  return ReadMoveSiteInto(Records().moveSite, path);
}

// There are two layers to tell apart: a failed Result means the file was unreadable, while a
// successful one may still carry a null pointer, so callers check both. The pointer aims into
// moveSite and lasts only until that optional is next assigned or reset.
Result<model::MoveSiteConfig*> ReadMoveSiteInto(std::optional<model::MoveSiteConfig>& moveSite,
                                                const std::string& path) {
  auto loaded = ReadLikeConfig<std::optional<model::MoveSiteConfig>>(
      path, json::DecodeOptional<model::MoveSiteConfig>);
  if (!loaded) {
    moveSite.reset();
    return Fail(loaded.error());
  }
  moveSite = *std::move(loaded);
  return moveSite ? &*moveSite : nullptr;
}

namespace {

// Sets a field of the status record and writes the record whole, with the
// edition the host wants as the file says it now: the host writes that field,
// and may have since the record was read. A file that does not read as a
// status record is replaced by the record.
Result<> UpdateStatusField(model::StatusConfig* record, const std::string& path,
                           const std::function<void(model::StatusConfig&)>& set) {
  // With no record there is nothing to set, so the setter is not called and the file receives a
  // JSON null.
  if (record == nullptr) return json::WriteFile(path, nullptr);
  set(*record);
  // The file's EnabledSetupType goes into this copy only. If the record holds A and the file B, B
  // is written back while the record in memory still says A, until the status is read again.
  model::StatusConfig written = *record;
  if (auto current = ReadAndDecode<model::StatusConfig>(path, DecodeRecord<model::StatusConfig>)) {
    written.EnabledSetupType = current->EnabledSetupType;
  }
  return json::WriteFile(path, json::ToJSON(written));
}

}  // namespace

Result<> UpdateCurrentMd5Value(model::StatusConfig* record, const std::string& path,
                               const std::string& md5) {
  // Capturing by reference is enough, as UpdateStatusField calls the setter before it returns and
  // does not keep it.
  return UpdateStatusField(record, path,
                           [&](model::StatusConfig& status) { status.CurrentMD5Value = md5; });
}

Result<> UpdateSetupType(model::StatusConfig* record, const std::string& path,
                         const std::string& setupType) {
  return UpdateStatusField(record, path,
                           [&](model::StatusConfig& status) { status.SetupType = setupType; });
}

Result<> UpdateIsInstalled(model::StatusConfig* record, const std::string& path, bool installed) {
  return UpdateStatusField(
      record, path, [&](model::StatusConfig& status) { status.IsVOVARUInstalled = installed; });
}

// Unlike the status updates, this takes nothing from the file on disk: the record's values replace
// it entirely. For a null record both arguments are ignored and null is written, which
// ReadMoveSiteInto later loads as no record.
Result<> UpdateMoveSiteToConfig(model::MoveSiteConfig* record, const std::string& path,
                                const std::string& site, bool initiated) {
  if (record != nullptr) {
    record->MoveToSite = site;
    record->IsMoveSiteInitiated = initiated;
  }
  return json::WriteFile(path, record ? json::ToJSON(*record) : nullptr);
}

}  // namespace fendrel::config
