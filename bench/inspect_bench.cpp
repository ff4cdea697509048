// Checking a package before the agent is stopped (utils::InspectPackage),
// timed, with the peak memory of the process:
//   inspect_bench make ZIP [COUNT]   writes a package of COUNT (1,000,000)
//                                    empty files, a thousand to a folder
//   inspect_bench ours ZIP           lists and checks it (with no cap on its entries)
//   inspect_bench capped ZIP         the same with the default cap (100,000
//                                    entries), which refuses it at once
// ours prints "SECONDS PEAK_KIB ENTRIES", capped "SECONDS PEAK_KIB" and the
// refusal; a failure (or for capped, none) exits 1.

#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "plugin/utils/package_inspect.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int Make(const std::string& path, long count) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return 1;
  bool ok = true;
  for (long i = 0; i < count && ok; ++i) {
    const std::string name =
        "VOVARU/files/" + std::to_string(i / 1000) + "/Data File " + std::to_string(i) + ".dat";
    zip_source_t* source = zip_source_buffer(archive, nullptr, 0, 0);
    ok = source != nullptr && zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
  }
  if (!ok || zip_close(archive) != 0) {
    zip_discard(archive);
    return 1;
  }
  return 0;
}

int Ours(const std::string& archive) {
  const auto start = Clock::now();
  const auto summary = fendrel::utils::InspectPackage("bench", archive, "/tmp", "VOVARU",
                                                      fendrel::utils::kNoEntryCap);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().Text().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld %llu\n", took.count(), usage.ru_maxrss,
              static_cast<unsigned long long>(summary->entries));
  return 0;
}

int Capped(const std::string& archive) {
  const auto start = Clock::now();
  const auto summary = fendrel::utils::InspectPackage("bench", archive, "/tmp", "VOVARU");
  const std::chrono::duration<double> took = Clock::now() - start;
  if (summary) return 1;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld %s\n", took.count(), usage.ru_maxrss, summary.error().Text().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && (argc == 3 || argc == 4)) {
    return Make(argv[2], argc == 4 ? std::stol(argv[3]) : 1000000);
  }
  if (mode == "ours" && argc == 3) return Ours(argv[2]);
  if (mode == "capped" && argc == 3) return Capped(argv[2]);
  std::fprintf(stderr, "usage: inspect_bench make ZIP [COUNT] | ours ZIP | capped ZIP\n");
  return 2;
}
