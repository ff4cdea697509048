#include "common/logger/rolling_file.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace fendrel::logger {

namespace fs = std::filesystem;
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

namespace {

constexpr std::uint64_t kBytesPerMB = 1048576;
constexpr int kFallbackMaxSizeMB = 20;
// Small enough that Close does not wait long for a compression to notice it.
constexpr std::size_t kCompressChunk = 64 * 1024;
// "2025-12-09T12-08-15.123"
constexpr std::size_t kStampLength = 23;

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::string FormatStamp(Millis time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Reads a stamp written by FormatStamp; anything else (a bad date included) is rejected.
std::optional<Millis> ParseStamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != kStampLength) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != '-' || text[16] != '-' ||
      text[19] != '.') {
    return std::nullopt;
  }
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  const auto ms = Digits(text, 20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} + milliseconds{*ms};
}

struct NameParts {
  std::string folder;  // as given, with its trailing separator; may be empty
  std::string stem;
  std::string ext;
};

NameParts SplitName(const std::string& fileName) {
  const fs::path path = platform::FilePath(fileName);
  const std::string name = platform::PathText(path.filename());
  return {fileName.substr(0, fileName.size() - name.size()), platform::PathText(path.stem()),
          platform::PathText(path.extension())};
}

}  // namespace

std::string RolledFileName(const std::string& fileName, Millis time) {
  const NameParts parts = SplitName(fileName);
  return parts.folder + parts.stem + "-" + FormatStamp(time) + parts.ext;
}

class RollingFile::Impl {
 public:
  explicit Impl(RollingFileOptions options)
      : options_(std::move(options)),
        parts_(SplitName(options_.fileName)),
        maxSize_(static_cast<std::uint64_t>(options_.maxSizeMB > 0 ? options_.maxSizeMB
                                                                   : kFallbackMaxSizeMB) *
                 kBytesPerMB) {}

  ~Impl() { (void)Close(); }

  Result<> Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (bytes.size() > maxSize_) {
      return Fail(
          MakeError("write length {} exceeds maximum file size {}", bytes.size(), maxSize_));
    }
    if (file_ == nullptr) {
      if (auto opened = Open(); !opened) return opened;
      RequestMaintenance();
    }
    std::optional<Error> rollError;
    if (size_ + bytes.size() > maxSize_) {
      if (auto rolled = Roll(); !rolled) {
        // The bytes still go to the live file; only the roll is reported.
        if (file_ == nullptr) return rolled;
        rollError = rolled.error();
      }
    }
    if (auto written = WriteAll(bytes); !written) return written;
    if (rollError) return Fail(*rollError);
    return {};
  }

  Result<> Close() {
    std::lock_guard lock(mu_);
    Result<> result;
    if (file_ != nullptr) {
      if (std::fclose(file_) != 0) {
        result = Fail(MakeError("cannot close {}: {}", options_.fileName, ErrnoText(errno)));
      }
      file_ = nullptr;
    }
    StopWorker();
    return result;
  }

  Result<> Sync() {
    std::lock_guard lock(mu_);
    if (file_ != nullptr && std::fflush(file_) != 0) {
      return Fail(MakeError("cannot flush {}: {}", options_.fileName, ErrnoText(errno)));
    }
    return {};
  }

  void WaitForMaintenance() {
    std::unique_lock lock(workMu_);
    const std::uint64_t target = requested_;
    doneCv_.wait(lock, [&] { return done_ >= target; });
  }

 private:
  Millis Now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::floor<std::chrono::milliseconds>(platform::WallClockNow());
  }

  Result<> Open() {
    const fs::path path = platform::FilePath(options_.fileName);
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        return Fail(
            MakeError("cannot create folder {}: {}", platform::PathText(folder), ec.message()));
      }
    }
    std::FILE* file = platform::OpenFileNotInherited(options_.fileName, "ab");
    if (file == nullptr) {
      return Fail(MakeError("cannot open {}: {}", options_.fileName, ErrnoText(errno)));
    }
    // Unbuffered: every write goes straight to the system, so a crash loses no line.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    file_ = file;
    size_ = ec ? 0 : static_cast<std::uint64_t>(size);
    return {};
  }

  Result<> WriteAll(std::string_view bytes) {
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
    if (written == bytes.size() && std::fflush(file_) == 0) {
      size_ += written;
      return {};
    }
    const int err = errno;
    // Start over with a fresh handle and the real size on the next write.
    std::fclose(file_);
    file_ = nullptr;
    return Fail(MakeError("cannot write {}: {}", options_.fileName, ErrnoText(err)));
  }

  // A time no earlier roll has used: later than the previous roll, and free as
  // both the plain and the compressed rolled name.
  Millis FreeRollTime() const {
    Millis time = Now();
    if (lastRoll_ && time <= *lastRoll_) time = *lastRoll_ + std::chrono::milliseconds(1);
    for (;; time += std::chrono::milliseconds(1)) {
      const std::string name = RolledFileName(options_.fileName, time);
      std::error_code ec;
      if (!fs::exists(platform::FilePath(name), ec) &&
          !fs::exists(platform::FilePath(name + ".gz"), ec)) {
        return time;
      }
    }
  }

  Result<> Roll() {
    std::fclose(file_);
    file_ = nullptr;
    const Millis time = FreeRollTime();
    const std::string rolled = RolledFileName(options_.fileName, time);
    std::error_code ec;
    fs::rename(platform::FilePath(options_.fileName), platform::FilePath(rolled), ec);
    if (ec) {
      if (auto opened = Open(); !opened) return opened;
      return Fail(MakeError("cannot rename {} to {}: {}; kept writing to {}", options_.fileName,
                            rolled, ec.message(), options_.fileName));
    }
    lastRoll_ = time;
    if (auto opened = Open(); !opened) return opened;
    RequestMaintenance();
    return {};
  }

  // Called with mu_ held; the worker never takes mu_.
  void RequestMaintenance() {
    {
      std::lock_guard lock(workMu_);
      ++requested_;
    }
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { WorkerLoop(); });
      } catch (const std::system_error&) {
        // No thread, no maintenance: the log itself still works.
        std::lock_guard lock(workMu_);
        done_ = requested_;
        doneCv_.notify_all();
        return;
      }
    }
    workCv_.notify_one();
  }

  // Called with mu_ held, so no new request can start the worker again meanwhile.
  void StopWorker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(workMu_);
      stop_ = true;
    }
    workCv_.notify_one();
    worker_.join();
    worker_ = std::thread();
    std::lock_guard lock(workMu_);
    stop_ = false;
    // Abandoned requests count as done so nobody waits for them.
    done_ = requested_;
    doneCv_.notify_all();
  }

  void WorkerLoop() {
    std::unique_lock lock(workMu_);
    for (;;) {
      workCv_.wait(lock, [&] { return stop_ || requested_ > done_; });
      if (requested_ > done_) {
        const std::uint64_t target = requested_;
        lock.unlock();
        // Pruning is quick and bounds the disk use, so it runs even when the
        // writer is closing; only compression is given up then. A plug-in
        // process lives for one request, so closing soon after a roll is usual.
        Prune();
        if (!stop_) CompressKept();
        lock.lock();
        done_ = target;
        doneCv_.notify_all();
        continue;  // a roll during this pass asked for another
      }
      if (stop_) return;
    }
  }

  struct Rolled {
    Millis time;
    fs::path plain;
    bool hasPlain = false;
    bool hasGz = false;
    bool hasTmp = false;
  };

  // The rolled files of this log by their stamp, a file present both plain and
  // gzipped counted once.
  std::vector<Rolled> ListRolled() const {
    const fs::path folder = platform::FilePath(options_.fileName).parent_path();
    const std::string prefix = parts_.stem + "-";
    std::map<std::string, Rolled> found;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = platform::PathText(it->path().filename());
      if (name.size() < prefix.size() + kStampLength || !name.starts_with(prefix)) continue;
      const std::string stamp = name.substr(prefix.size(), kStampLength);
      const std::string_view rest = std::string_view(name).substr(prefix.size() + kStampLength);
      const auto time = ParseStamp(stamp);
      if (!time || !rest.starts_with(parts_.ext)) continue;
      const std::string_view suffix = rest.substr(parts_.ext.size());
      if (suffix != "" && suffix != ".gz" && suffix != ".gz.tmp") continue;
      Rolled& entry = found[stamp];
      entry.time = *time;
      entry.plain = it->path().parent_path() / platform::FilePath(prefix + stamp + parts_.ext);
      if (suffix == "") entry.hasPlain = true;
      if (suffix == ".gz") entry.hasGz = true;
      if (suffix == ".gz.tmp") entry.hasTmp = true;
    }
    std::vector<Rolled> rolled;
    rolled.reserve(found.size());
    for (auto& [stamp, entry] : found) rolled.push_back(std::move(entry));
    std::sort(rolled.begin(), rolled.end(),
              [](const Rolled& a, const Rolled& b) { return a.time > b.time; });
    return rolled;
  }

  static fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += suffix;
    return result;
  }

  // Deletes the rolled files beyond the newest `maxBackups` and those older than
  // `maxAgeDays`, and the leftovers of compressions cut short. A limit of zero
  // or less does not apply.
  void Prune() {
    const auto cutoff = Now() - std::chrono::days(options_.maxAgeDays);
    std::size_t kept = 0;
    for (const Rolled& entry : ListRolled()) {
      std::error_code ec;
      const fs::path tmp = WithSuffix(entry.plain, ".gz.tmp");
      const bool tooMany =
          options_.maxBackups > 0 && kept >= static_cast<std::size_t>(options_.maxBackups);
      const bool tooOld = options_.maxAgeDays > 0 && entry.time < cutoff;
      if (!entry.hasPlain && !entry.hasGz) {
        // Leftover of a compression cut short whose source is gone.
        fs::remove(tmp, ec);
      } else if (tooMany || tooOld) {
        fs::remove(entry.plain, ec);
        fs::remove(WithSuffix(entry.plain, ".gz"), ec);
        fs::remove(tmp, ec);
      } else {
        ++kept;
      }
    }
  }

  // Compresses every kept rolled file that is not yet compressed, newest first.
  void CompressKept() {
    for (const Rolled& entry : ListRolled()) {
      if (stop_) return;
      std::error_code ec;
      const fs::path gz = WithSuffix(entry.plain, ".gz");
      const fs::path tmp = WithSuffix(entry.plain, ".gz.tmp");
      if (entry.hasGz) {
        // The .gz only appears complete, so a plain copy beside it is redundant.
        if (entry.hasPlain) fs::remove(entry.plain, ec);
        if (entry.hasTmp) fs::remove(tmp, ec);
      } else if (entry.hasPlain) {
        Compress(entry.plain, gz, tmp);
      }
    }
  }

  // Gzips `plain` into `tmp`, then renames it to `gz` and removes `plain`. Gives
  // up between chunks when the writer closes, leaving `plain` as it was.
  void Compress(const fs::path& plain, const fs::path& gz, const fs::path& tmp) {
    std::FILE* in = platform::OpenFileNotInherited(platform::PathText(plain), "rb");
    if (in == nullptr) return;
    std::FILE* out = platform::OpenFileNotInherited(platform::PathText(tmp), "wb");
    if (out == nullptr) {
      std::fclose(in);
      return;
    }
    const bool ok = Gzip(in, out);
    std::fclose(in);
    const bool closed = std::fclose(out) == 0;
    std::error_code ec;
    if (ok && closed) fs::rename(tmp, gz, ec);
    if (!ok || !closed || ec) {
      fs::remove(tmp, ec);
      return;
    }
    fs::remove(plain, ec);
  }

  // Streams `in` through deflate in the gzip format into `out`; false on any
  // failure or when the writer is closing.
  bool Gzip(std::FILE* in, std::FILE* out) {
    z_stream stream{};
    constexpr int kGzipWindow = 15 + 16;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    std::vector<unsigned char> input(kCompressChunk);
    std::vector<unsigned char> output(kCompressChunk);
    bool ok = true;
    for (int flush = Z_NO_FLUSH; ok && flush != Z_FINISH;) {
      if (stop_) {
        ok = false;
        break;
      }
      const std::size_t n = std::fread(input.data(), 1, input.size(), in);
      if (std::ferror(in) != 0) {
        ok = false;
        break;
      }
      flush = n < input.size() ? Z_FINISH : Z_NO_FLUSH;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(n);
      do {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        if (deflate(&stream, flush) == Z_STREAM_ERROR) {
          ok = false;
          break;
        }
        const std::size_t produced = output.size() - stream.avail_out;
        if (std::fwrite(output.data(), 1, produced, out) != produced) ok = false;
      } while (ok && stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return ok;
  }

  const RollingFileOptions options_;
  const NameParts parts_;
  const std::uint64_t maxSize_;

  std::mutex mu_;  // serialises writes, rolls and Close
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::optional<Millis> lastRoll_;
  std::thread worker_;

  std::mutex workMu_;  // taken after mu_, never before
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::uint64_t requested_ = 0;
  std::uint64_t done_ = 0;
  std::atomic<bool> stop_ = false;
};

RollingFile::RollingFile(RollingFileOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RollingFile::~RollingFile() = default;

Result<> RollingFile::Write(std::string_view bytes) {
  return impl_->Write(bytes);
}
Result<> RollingFile::Close() {
  return impl_->Close();
}
Result<> RollingFile::Sync() {
  return impl_->Sync();
}
void RollingFile::WaitForMaintenance() {
  impl_->WaitForMaintenance();
}

}  // namespace fendrel::logger
