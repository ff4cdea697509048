#pragma once

// An update's package built from the kept package (kept_package.hpp) and the
// byte ranges of the new one that the kept one lacks: the new package's end
// records and directory from its last bytes, its entries matched with the
// kept ones, the local headers and every other entry's bytes fetched by
// range through the download's routes and limits, and the file written in
// the new package's own order, then checked against the digest published
// beside it. Every doubt is an error naming it; the caller then downloads the
// whole package as always.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "plugin/brevikmanager/kept_package.hpp"
#include "plugin/communication/communication.hpp"
#include "plugin/model/plugin_config.hpp"
#include "plugin/utils/zip_delta.hpp"

namespace fendrel::brevikmanager {

struct DeltaSummary {
  std::size_t entries = 0;    // of the new package
  std::size_t reused = 0;     // whose bytes came from the kept package
  std::uint64_t fetched = 0;  // bytes of the new package fetched
  std::uint64_t size = 0;     // of the new package
};

struct DeltaSettings {
  int stallTimeoutSecond = 0;  // of each exchange; not positive: the client's default
  // Ranges closer than this are fetched as one.
  std::uint64_t joinGap = utils::zipdelta::kDefaultJoinGap;
  // The file built is put in place only when its MD5 is the one published
  // beside the package (URL.MD5). Off: no MD5 is computed, and the caller
  // checks the file as it checks a downloaded one before using it (the
  // install path's check does, so it saves a pass over the file).
  bool checkDigest = true;
};

// Writes the package published at `url` to `target` (Windows path text; its
// folder must exist) from `kept` and ranges of the new package: through the
// proxy setting's proxy when it names one, then without, within the
// download's hour and the stall limit. The file is written beside `target`
// under a temporary name and renamed over it only once whole and (with
// checkDigest) matching the digest at URL.MD5, fetched through
// `communication`; on any failure nothing is left at `target` that was not
// there. Logs
// "Package assembled from the kept package: N of M entries reused, X of Y
// bytes fetched" on success.
Result<DeltaSummary> AssembleFromKept(logger::Log& log, communication::Communication& communication,
                                      std::string_view txn, const std::string& url,
                                      const KeptPackage& kept, const std::string& target,
                                      const model::ProxySetting* proxy,
                                      const DeltaSettings& settings = {});

}  // namespace fendrel::brevikmanager
