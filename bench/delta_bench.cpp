// One update's package fetch, timed:
//   delta_bench delta URL KEPT_ZIP MD5 FOLDER   the package kept (KEPT_ZIP, whose
//                                                MD5 is MD5) into FOLDER\kept, not
//                                                timed; then, timed, the kept package
//                                                loaded (its MD5 checked) and the
//                                                package at URL built from it into
//                                                FOLDER\VOVARU.zip, checked against
//                                                its digest
//   delta_bench delta-unchecked ...             the same without the built
//                                                file's MD5 check, which the
//                                                install path's own check makes
//   delta_bench full URL FOLDER                 the package at URL downloaded into
//                                                FOLDER as an install does, checked
//                                                against its digest
// Prints "SECONDS" on one line (the delta adds the bytes it fetched); the
// plug-in's log lines go to standard error. Exits 1 when the fetch failed.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/logger/logger.hpp"
#include "common/webclient/factory.hpp"
#include "plugin/brevikmanager/delta_download.hpp"
#include "plugin/brevikmanager/kept_package.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/communication/communication.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace fendrel;

std::shared_ptr<logger::Log> Log() {
  logger::Config config;
  config.Name = "delta-bench";
  config.LogLevel = logger::INFO;
  config.Destination = logger::STDERR;
  return logger::Create(config).log;
}

int Delta(const std::string& url, const std::string& kept, const std::string& md5,
          const std::string& folder, bool checkDigest) {
  auto log = Log();
  const std::string keptFolder = folder + "\\kept";
  if (auto keptNow = brevikmanager::KeepPackage(kept, md5, keptFolder); !keptNow) {
    std::fprintf(stderr, "keep: %s\n", keptNow.error().Text().c_str());
    return 1;
  }
  auto config = std::make_shared<model::PluginConfig>();
  communication::communication communication(config,
                                             std::make_shared<webclient::ClientFactoryImpl>(), log);
  const auto start = Clock::now();
  auto loaded = brevikmanager::LoadKeptPackage(*log, "bench", keptFolder);
  if (!loaded || !*loaded) {
    std::fprintf(stderr, "no kept package\n");
    return 1;
  }
  auto built = brevikmanager::AssembleFromKept(*log, communication, "bench", url, **loaded,
                                               folder + "\\VOVARU.zip", nullptr,
                                               {.checkDigest = checkDigest});
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Text().c_str());
    return 1;
  }
  std::printf("%.3f %llu\n", took.count(), static_cast<unsigned long long>(built->fetched));
  return 0;
}

int Full(const std::string& url, const std::string& folder) {
  auto log = Log();
  const auto start = Clock::now();
  const auto downloaded =
      brevikmanager::Download(*log, "bench", url, "VOVARU.zip", folder, 0, 0, nullptr);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (downloaded.error || !downloaded.verified) {
    std::fprintf(stderr, "the download failed\n");
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "delta" || mode == "delta-unchecked") && argc == 6) {
    return Delta(argv[2], argv[3], argv[4], argv[5], mode == "delta");
  }
  if (mode == "full" && argc == 4) return Full(argv[2], argv[3]);
  std::fprintf(
      stderr,
      "usage: delta_bench delta|delta-unchecked URL KEPT_ZIP MD5 FOLDER | full URL FOLDER\n");
  return 2;
}
