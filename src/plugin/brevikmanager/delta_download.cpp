/*
 * Builds a new package file from an older kept one plus byte ranges fetched for the rest. Build
 * reads the layout of both packages, has PlanDelta match them, and lets Assemble drive three
 * callbacks: one fetches ranges, one reads the kept file, one writes the result. The layout reads
 * and the entry fetches of the new package share one RangedGet, and so its routes and timeout.
 * Output goes through AssembledFile, which must be opened, written and finished in that order.
 * Leaving Build before Finish succeeds discards the temporary file and leaves the target alone.
 */
#include "plugin/brevikmanager/delta_download.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/downloader/ranged.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/step_hook.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/zip_directory.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace zd = utils::zipdelta;

// The writes of the new package go to the disk in pieces of this size.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// The user agent of the range requests, the downloader's own.
constexpr char kUserAgent[] = "downloader";

// The new package, written beside its target under a temporary name and
// renamed in place only once whole (and, when asked, as its digest says: read
// back once written, which here costs less than hashing between the writes).
class AssembledFile {
 public:
  AssembledFile() = default;
  ~AssembledFile() { Discard(); }
  // A copy would close the same FILE twice and remove the other's temporary file.
  AssembledFile(const AssembledFile&) = delete;
  AssembledFile& operator=(const AssembledFile&) = delete;

  // With `check`, Finish checks the file's MD5 before it puts it in place.
  Result<> Open(const std::string& target, bool check) {
    auto host = platform::HostPath(target);
    if (!host) return Fail(host.error());
    target_ = platform::PathText(*host);
    check_ = check;
    // A build cut short (killed) left its temporary here; none is used.
    platform::RemoveTemporariesBeside(*host);
    // The call also fills temporary_, which Write and Finish name in their errors and Discard uses
    // to find the file.
    file_ = platform::CreateTemporaryBeside(target_, temporary_);
    if (file_ == nullptr) {
      return Fail(MakeError("create a temporary file beside {}: {}", target, std::strerror(errno)));
    }
    (void)std::setvbuf(file_, nullptr, _IOFBF, kWriteBuffer);
    return {};
  }

  // Appends at the current position, so pieces must arrive in file order. A short count is an
  // error, never retried.
  Result<> Write(std::span<const char> bytes) {
    if (platform::WriteToFile(file_, bytes.data(), bytes.size()) != bytes.size()) {
      return Fail(MakeError("write {}: {}", temporary_, std::strerror(errno)));
    }
    return {};
  }

  // Closes the file and puts it in place, when hashed only if its MD5 is `digest`.
  Result<> Finish(std::string_view digest) {
    // Buffered bytes may reach the file only at the close, so a full disk can first show here.
    // file_ is emptied before the result is looked at, so that Discard doesn't close it again
    // after a failure.
    const int closed = platform::CloseFile(std::exchange(file_, nullptr));
    if (closed != 0) return Fail(MakeError("close {}: {}", temporary_, std::strerror(errno)));
    if (check_) {
      if (auto matches = Matches(digest); !matches) return matches;
    }
    if (auto renamed = platform::RenameReplacing(temporary_, target_); !renamed) return renamed;
    // From here the destructor has nothing to remove. On the earlier returns the name is still
    // set, and the temporary file goes with the object.
    temporary_.clear();
    return {};
  }

 private:
  Result<> Matches(std::string_view digest) {
    auto expected = NormalMD5(digest);
    if (!expected) {
      return Fail(WrapError(expected.error(), "its digest file holds {}", expected.error()));
    }
    // Read only after Finish has closed the file, when no bytes are left in the stream's buffer.
    auto actual = FileMD5(temporary_);
    if (!actual) return Fail(actual.error());
    if (*actual != *expected) {
      return Fail(
          MakeError("the file built has the MD5 {}, its digest file says {}", *actual, *expected));
    }
    return {};
  }

  // Closes before removing, since Windows normally refuses to delete an open file. Results are
  // dropped because a destructor has no one to tell.
  void Discard() {
    if (file_ != nullptr) (void)platform::CloseFile(std::exchange(file_, nullptr));
    if (!temporary_.empty()) (void)platform::RemoveFile(temporary_);
  }

  std::string target_;
  std::string temporary_;  // empty once renamed
  // Null before Open and from the moment Finish starts to close it.
  std::FILE* file_ = nullptr;
  bool check_ = false;
};

// The proxy's route comes first when it names an address, then the direct one. The direct route is
// added in every case, so the list is never empty and Build may take its front.
std::vector<downloader::RangeRoute> Routes(const model::ProxySetting* proxy, int stall) {
  std::vector<downloader::RangeRoute> routes;
  if (proxy != nullptr && !proxy->IP.empty())
    routes.push_back({DownloadClient(proxy, stall), false});
  routes.push_back({DownloadClient(nullptr, stall), false});
  return routes;
}

// The sink keeps a reference: `out` must outlive it. Bytes are appended, so callers start with an
// empty string.
downloader::RangeSink Into(std::string& out) {
  return [&out](std::span<const char> bytes) -> Result<> {
    out.append(bytes.data(), bytes.size());
    return {};
  };
}

// The new package's layout, from its last bytes fetched by range.
Result<zd::Layout> FreshLayout(downloader::RangedGet& get) {
  const zd::TailReader tail = [&get](std::uint64_t length) -> Result<zd::Tail> {
    std::string bytes;
    auto size = get.Tail(length, Into(bytes));
    if (!size) return Fail(size.error());
    // Counted from the bytes that came, not from `length`: with a package of 1000 bytes and 100
    // received, the tail starts at 900.
    const std::uint64_t offset = *size - bytes.size();
    return zd::Tail{std::move(bytes), offset, *size};
  };
  const zd::SpanReader read = [&get](zd::ByteSpan span) -> Result<std::string> {
    std::string bytes;
    if (auto got = get.Fetch({span.offset, span.length}, Into(bytes)); !got)
      return Fail(got.error());
    return bytes;
  };
  return zd::ReadLayout(tail, read);
}

// The reader refers to `file`, which must stay open for as long as the reader is used.
zd::SpanReader KeptSpans(utils::ZipFile& file) {
  return [&file](zd::ByteSpan span) -> Result<std::string> {
    std::string bytes(static_cast<std::size_t>(span.length), '\0');
    auto read =
        file.ReadAt(span.offset, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    if (!read) return Fail(read.error());
    return bytes;
  };
}

Result<zd::Layout> KeptLayout(utils::ZipFile& file) {
  const zd::SpanReader read = KeptSpans(file);
  const zd::TailReader tail = [&file, &read](std::uint64_t length) -> Result<zd::Tail> {
    // A file shorter than the tail asked for is read whole: 40 bytes with a length of 64 give take
    // 40 and offset 0. Without the limit the unsigned subtraction below would wrap.
    const std::uint64_t take = std::min(length, file.size());
    auto bytes = read({file.size() - take, take});
    if (!bytes) return Fail(bytes.error());
    return zd::Tail{std::move(*bytes), file.size() - take, file.size()};
  };
  return zd::ReadLayout(tail, read);
}

Result<DeltaSummary> Build(communication::Communication& communication, std::string_view txn,
                           const std::string& url, const KeptPackage& kept,
                           const std::string& target, const model::ProxySetting* proxy,
                           const DeltaSettings& settings) {
  // Stays empty when the digest isn't checked; Finish then doesn't look at it. When it is, a
  // digest that can't be fetched ends the build before any range is requested.
  std::string digest;
  if (settings.checkDigest) {
    auto fetched = FetchPackageDigest(communication, txn, url, proxy);
    if (!fetched) return Fail(fetched.error());
    digest = std::move(*fetched);
  }
  utils::ZipFile keptFile;
  if (auto opened = keptFile.Open(kept.path); !opened) return Fail(opened.error());
  auto keptLayout = KeptLayout(keptFile);
  if (!keptLayout)
    return Fail(WrapError(keptLayout.error(), "the kept package: {}", keptLayout.error()));
  const auto routes = Routes(proxy, settings.stallTimeoutSecond);
  // The overall time limit is taken from the first route's settings and given once for the whole
  // RangedGet.
  const auto& first = routes.front().settings;
  downloader::RangedGet get(
      url, routes, kUserAgent,
      webclient::OverallTimeout(first.TimeoutMillisecond, first.TimeoutMinute));
  auto fresh = FreshLayout(get);
  if (!fresh) return Fail(fresh.error());
  auto plan = zd::PlanDelta(*fresh, *keptLayout, KeptSpans(keptFile), settings.joinGap);
  if (!plan) return Fail(plan.error());
  // Created only once the plan stands, so a failure up to here has touched nothing beside the
  // target. Every return below runs its destructor.
  AssembledFile out;
  if (auto opened = out.Open(target, settings.checkDigest); !opened) return Fail(opened.error());
  const zd::Fetcher fetch = [&get](zd::ByteSpan span, const zd::FetchSink& sink) {
    return get.Fetch({span.offset, span.length}, sink);
  };
  const zd::KeptReader readKept = [&keptFile](std::uint64_t offset, std::span<char> bytes) {
    return keptFile.ReadAt(offset, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  };
  std::uint64_t written = 0;
  const zd::Writer write = [&out, &written,
                            half = plan->fileSize / 2](std::span<const char> bytes) {
    // True for the one piece that crosses the middle. With a fileSize of 1000, half is 500: at 400
    // written, a piece of 200 passes it and reports the step; afterwards written is 600 and the
    // first test fails.
    if (written <= half && written + bytes.size() > half) {
      platform::ReachedStep(model::step::kAssembling);  // half of it on the disk
    }
    written += bytes.size();
    return out.Write(bytes);
  };
  if (auto built = zd::Assemble(*plan, *fresh, fetch, readKept, write); !built) {
    return Fail(built.error());
  }
  // Only after Assemble has succeeded: without checkDigest nothing in Finish would notice a file
  // that is incomplete.
  if (auto finished = out.Finish(digest); !finished) return Fail(finished.error());
  return DeltaSummary{plan->entries, plan->reused, get.received(), plan->fileSize};
}

}  // namespace

Result<DeltaSummary> AssembleFromKept(logger::Log& log, communication::Communication& communication,
                                      std::string_view txn, const std::string& url,
                                      const KeptPackage& kept, const std::string& target,
                                      const model::ProxySetting* proxy,
                                      const DeltaSettings& settings) {
  // By the time this returns, the temporary file has been renamed or its removal tried, so the
  // caller can go on to a full download to the same target.
  auto built = Build(communication, txn, url, kept, target, proxy, settings);
  if (!built) {
    return Fail(WrapError(built.error(), "the package could not be built from the kept one: {}",
                          built.error()));
  }
  log.Info(txn,
           "Package assembled from the kept package: {} of {} entries reused, {} of {} bytes "
           "fetched",
           built->reused, built->entries, built->fetched, built->size);
  return built;
}

}  // namespace fendrel::brevikmanager
