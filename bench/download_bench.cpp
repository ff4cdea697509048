// One download, timed, with the peak memory of the process that made it:
//   download_bench ours URL FOLDER   the downloader: the file into FOLDER, then
//                                    its published MD5 fetched and checked
//   download_bench peer URL FILE     curl -s -o FILE URL && md5sum FILE
// Prints "SECONDS PEAK_KIB" on one line; exits 1 when the download failed.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/downloader/config.hpp"
#include "common/downloader/service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int Ours(const std::string& url, const std::string& folder) {
  auto config = std::make_shared<fendrel::downloader::Config>();
  config->URL = url;
  config->FileName = "download.bin";
  config->DownloadLocation = folder;
  config->CheckSumType = fendrel::checksum::MD5;
  const auto start = Clock::now();
  const auto response = fendrel::downloader::serviceImpl({}).Download(config);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (response.Error) {
    std::fprintf(stderr, "%s: %s\n", response.ErrorCode.c_str(), response.Error->Text().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}

int Peer(const std::string& url, const std::string& file) {
  const std::string command =
      "curl -s -o '" + file + "' '" + url + "' && md5sum '" + file + "' >/dev/null";
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("%.3f %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_bench ours|peer URL FOLDER|FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "ours") return Ours(argv[2], argv[3]);
  if (mode == "peer") return Peer(argv[2], argv[3]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
