#include "plugin/brevikmanager/folder_swap.hpp"

#include <filesystem>
#include <system_error>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/unzip.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultParent[] = "C:\\Program Files (x86)";
constexpr char kSwapMarker[] = "VOVARU.swapping";

std::string ParentFolder() {
  auto parent = utils::LegacyParentDir();
  return parent ? *parent : std::string(kDefaultParent);
}

// Beside the legacy folder and its backup, on the same volume.
std::string SwapMarker() {
  return winpath::Join({ParentFolder(), kSwapMarker});
}

std::string SettingsFileIn(const std::string& folder) {
  return winpath::Join({folder, kSettingsFileName});
}

// Removes a file; nothing there is success.
Result<> Remove(const std::string& path) {
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  std::error_code ec;
  fs::remove(*host, ec);
  if (ec) return Fail(MakeError("remove {}: {}", path, ec.message()));
  return {};
}

Result<> Rename(const std::string& from, const std::string& to) {
  auto source = platform::HostPath(from);
  if (!source) return Fail(source.error());
  auto target = platform::HostPath(to);
  if (!target) return Fail(target.error());
  std::error_code ec;
  fs::rename(*source, *target, ec);
  if (ec) return Fail(MakeError("rename {} {}: {}", from, to, ec.message()));
  return {};
}

}  // namespace

void FolderSwap::RecoverInterruptedSwap(std::string_view txn) {
  const std::string marker = SwapMarker();
  if (!utils::exists(marker)) return;
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (utils::exists(backup)) {
    log_.Info(txn, "An earlier update was cut short: restoring {} from {}", legacy, backup);
    if (legacy.find("\\VOVARU") != std::string::npos) {
      if (auto removed = utils::removeAll(legacy); !removed) {
        log_.Error(txn, "Reverting legacy agent to old version", "{}", removed.error());
        return;  // the marker stays: the next run tries again
      }
    }
    if (auto renamed = Rename(backup, legacy); !renamed) {
      log_.Error(txn, "Reverting legacy agent to old version", "{}", renamed.error());
      return;
    }
  }
  (void)Remove(marker);
}

Result<> FolderSwap::renameVOVARU(std::string_view txn) {
  RecoverInterruptedSwap(txn);
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (!utils::exists(legacy)) {
    state_ = State::kUnpacked;  // whatever the package makes is all there will be
    return {};
  }
  // A legacy folder outside a VOVARU folder has no backup of its own: renaming
  // it onto itself would first remove the only copy.
  if (text::EqualFold(winpath::Clean(legacy), winpath::Clean(backup))) {
    return Fail(MakeError(
        "Failed to rename pexood: the legacy folder {} and its backup are the same folder",
        legacy));
  }
  log_.Info(txn, "Started renaming pexood");
  if (utils::exists(backup)) {
    if (auto removed = utils::removeAll(backup); !removed) {
      return Fail(MakeError("Failed to remove pexood backup: {} ", removed.error()));
    }
    log_.Debug(txn, " Vovaru backup removed");
  }
  const std::string parentSettings = SettingsFileIn(ParentFolder());
  const auto removeParentSettings = [&]() -> Result<> {
    if (auto removed = Remove(parentSettings); !removed) {
      return Fail(MakeError("Failed to remove pexomobile ini file err: {}", removed.error()));
    }
    return {};
  };
  if (utils::exists(parentSettings)) {
    if (auto removed = removeParentSettings(); !removed) return removed;
  }
  if (const std::string settings = SettingsFileIn(legacy); utils::exists(settings)) {
    if (auto copied = utils::CopyFile(settings, parentSettings); !copied) {
      return Fail(
          MakeError("Failed to copy pexomobile ini file from pexood folder: {} ", copied.error()));
    }
  }
  // Durable before the rename: a crash from here on leaves the marker.
  auto marker = platform::HostPath(SwapMarker());
  if (!marker) return Fail(marker.error());
  if (auto marked = platform::ReplaceFile(platform::PathText(*marker), backup + "\r\n"); !marked) {
    return Fail(MakeError("Failed to rename pexood: {} ", marked.error()));
  }
  if (auto renamed = Rename(legacy, backup); !renamed) {
    (void)Remove(SwapMarker());
    return Fail(MakeError("Failed to rename pexood: {} ", renamed.error()));
  }
  state_ = State::kRenamed;
  if (utils::exists(parentSettings)) {
    if (auto copied = utils::CopyFile(parentSettings, SettingsFileIn(backup)); !copied) {
      return Fail(
          MakeError("Failed to copy pexomobile ini file to backup folder: {} ", copied.error()));
    }
    return removeParentSettings();
  }
  return {};
}

Result<> FolderSwap::unzipVOVARU(std::string_view txn, const std::string& talvoraDir,
                                 const std::string& packageFile) {
  const std::string parent = ParentFolder();
  log_.Info(txn, "Started Unzipping 1.0 setup into {} folder", parent);
  const std::string setup = winpath::Join({talvoraDir, config_.BrevikSetupDir});
  if (auto unzipped = utils::Unzip(txn, setup + "\\" + packageFile, parent); !unzipped) {
    return Fail(MakeError("Failed to unzip  {} file :{} ", packageFile, unzipped.error()));
  }
  log_.Debug(txn, "Started copying pexomobile");
  const std::string backup = utils::VOVARUBackupDirLocation();
  std::string source = SettingsFileIn(setup);
  if (utils::exists(backup) && utils::exists(SettingsFileIn(backup))) {
    log_.Debug(txn, "Copying PexoMobile ini from VOVARUBKP");
    source = SettingsFileIn(backup);
  }
  return utils::CopyFile(source, SettingsFileIn(utils::VOVARUDirLocation()));
}

Result<> FolderSwap::moveVOVARUBKPFilesFolders(std::string_view txn) {
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string backup = utils::VOVARUBackupDirLocation();
  for (const std::string& name : config_.MoveVOVARUBKPFilesFolders) {
    const std::string source = backup + "\\" + name;
    const std::string destination = legacy + "\\" + name;
    auto host = platform::HostPath(source);
    std::error_code ec;
    const fs::file_status status = host ? fs::status(*host, ec) : fs::file_status{};
    if (!host || ec || !fs::exists(status)) {
      const std::string why = !host ? host.error().Text()
                              : ec  ? ec.message()
                                    : "no such file or directory";
      log_.Error(txn, "Unable to find directory/file to move",
                 "The file or directory is  {} and the error is {}", source, why);
      continue;
    }
    if (fs::is_directory(status)) {
      if (auto copied = utils::copyDirectory(source, destination); !copied) {
        log_.Error(txn, "Unable to copy directory",
                   "Source directory is  {}, destination directory is {}, error is, {} ", source,
                   destination, copied.error());
        return Fail(MakeError(
            "Unable to copy directory, Source directory is  {}, destination directory is {}, "
            "error is, {} ",
            source, destination, copied.error()));
      }
    } else if (fs::is_regular_file(status)) {
      if (auto copied = utils::CopyFile(source, destination); !copied) {
        log_.Error(txn, "Unable to copy file",
                   "Source file is  {}, destination file is {}, error is, {} ", source, destination,
                   copied.error());
        return Fail(MakeError(
            "Unable to copy file, Source file is  {}, destination file is {}, error is, {} ",
            source, destination, copied.error()));
      }
    }
  }
  return {};
}

void FolderSwap::Finish() {
  (void)Remove(SwapMarker());
}

void FolderSwap::Revert() {
  if (state_ == State::kNone) return;
  const std::string legacy = utils::VOVARUDirLocation();
  if (legacy.find("\\VOVARU") != std::string::npos) {
    // A folder that is not there is already removed.
    if (auto removed = utils::removeAll(legacy); !removed) return;
  }
  if (state_ == State::kRenamed) {
    if (auto renamed = Rename(utils::VOVARUBackupDirLocation(), legacy); !renamed) return;
  }
  (void)Remove(SwapMarker());
  state_ = State::kNone;
}

}  // namespace fendrel::brevikmanager
