// Unpacking a legacy package, timed, with the peak memory of the process:
//   unzip_bench make ZIP          writes a package of about 200 MiB: thousands
//                                 of small text-like files and a few large ones
//   unzip_bench ours ZIP FOLDER   the plug-in's extraction into FOLDER
//   unzip_bench peer ZIP FOLDER   unzip -q ZIP -d FOLDER
// ours and peer print "SECONDS PEAK_KIB"; a failure exits 1.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>

#include "plugin/utils/unzip.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Text-like bytes: words from a small vocabulary, so deflate works as on a
// real package's configuration files, scripts and libraries. Files are
// slices of one such block at varying offsets.
std::string Content(std::mt19937& random, std::size_t size) {
  static const std::string block = [] {
    static const char* const kWords[] = {"agent ", "service ", "PEXO ",
                                         "=1\r\n", "config ",  "\x7f\x45\x4c\x46",
                                         "data ",  "0000 ",    "scheduler "};
    std::mt19937 words(11);
    std::string text;
    while (text.size() < (2 << 20)) text += kWords[words() % std::size(kWords)];
    return text;
  }();
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    const std::size_t offset = random() % (block.size() / 2);
    text.append(block, offset, std::min(size - text.size(), block.size() - offset));
  }
  return text;
}

int Make(const std::string& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return 1;
  std::mt19937 random(7);
  std::deque<std::string> contents;  // kept until the archive is written
  const auto add = [&](const std::string& name, std::size_t size) {
    contents.push_back(Content(random, size));
    zip_source_t* source =
        zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    return zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
  };
  bool ok = true;
  for (int i = 0; i < 4000 && ok; ++i) {
    ok = add("VOVARU/files/" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".dat",
             16 * 1024);
  }
  for (int i = 0; i < 4 && ok; ++i) ok = add("VOVARU/large" + std::to_string(i) + ".bin", 34 << 20);
  if (!ok || zip_close(archive) != 0) {
    zip_discard(archive);
    return 1;
  }
  return 0;
}

int Ours(const std::string& archive, const std::string& folder) {
  const auto start = Clock::now();
  const auto unzipped = fendrel::utils::Unzip("bench", archive, folder);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!unzipped) {
    std::fprintf(stderr, "%s\n", unzipped.error().Text().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}

int Peer(const std::string& archive, const std::string& folder) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("unzip", "unzip", "-q", archive.c_str(), "-d", folder.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("%.3f %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 3) return Make(argv[2]);
  if (mode == "ours" && argc == 4) return Ours(argv[2], argv[3]);
  if (mode == "peer" && argc == 4) return Peer(argv[2], argv[3]);
  std::fprintf(stderr, "usage: unzip_bench make ZIP | ours ZIP FOLDER | peer ZIP FOLDER\n");
  return 2;
}
