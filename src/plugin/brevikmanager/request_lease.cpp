#include "plugin/brevikmanager/request_lease.hpp"

#include <utility>

#include "base/text/key_value_lines.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr char kLeaseName[] = "VOVARU.lease";
// Far more than a lease ever holds.
constexpr std::size_t kLargestLease = 4096;

struct Holder {
  std::string owner;    // platform::CurrentProcessIdentity of the holder
  std::string request;  // the transaction id it serves
};

// "owner=..." and "request=..." lines; a lease without an owner holds nothing.
std::optional<Holder> ParseLease(std::string_view text) {
  auto values = text::ParseKeyValueLines(text);
  if (values["owner"].empty()) return std::nullopt;
  return Holder{.owner = values["owner"], .request = values["request"]};
}

// The holder on record; nothing when there is no lease or it names nobody (a
// lease is written whole, so that is no plug-in's).
Result<std::optional<Holder>> ReadHolder(const std::string& path) {
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  std::error_code ec;
  if (!platform::Exists(*host, ec) && !ec) return std::optional<Holder>();
  auto text = platform::ReadRegularFile(platform::PathText(*host), kLargestLease);
  if (!text) {
    if (!platform::Exists(*host, ec) && !ec) return std::optional<Holder>();
    return Fail(text.error());
  }
  return ParseLease(*text);
}

Error LeaseHeld(const Holder& holder) {
  // In the words of a journal's live owner: to the host, the same refusal.
  return MakeError("an update of the legacy agent by request {} is under way (it holds {})",
                   holder.request, RequestLeasePath());
}

}  // namespace

std::string RequestLeasePath() {
  return winpath::Join({utils::LegacyParentFolder(), kLeaseName});
}

RequestLease::RequestLease(RequestLease&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

RequestLease& RequestLease::operator=(RequestLease&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

RequestLease::~RequestLease() {
  Release();
}

Result<RequestLease> RequestLease::Take(std::string_view txn) {
  const std::string path = RequestLeasePath();
  const std::string self = platform::CurrentProcessIdentity();
  // Without the legacy folder's parent (or its drive) there is no agent to
  // work on, and no journal either: nothing to hold.
  if (!platform::HostPath(path) || !utils::exists(utils::LegacyParentFolder())) {
    return RequestLease();
  }
  const auto refused = [&](const Error& cause) {
    return Fail(
        WrapError(cause, "the lease {} on the legacy agent cannot be taken: {}", path, cause));
  };
  auto found = ReadHolder(path);
  if (!found) return refused(found.error());
  if (*found && (*found)->owner != self && platform::ProcessIdentityRunning((*found)->owner)) {
    return Fail(LeaseHeld(**found));
  }
  auto host = platform::HostPath(path);
  if (!host) return refused(host.error());
  const std::string text = fmt::format("owner={}\r\nrequest={}\r\n", self, txn);
  if (auto written = platform::ReplaceFile(platform::PathText(*host), text); !written) {
    return refused(written.error());
  }
  // Two plug-ins that found the same dead owner both wrote: the lease is
  // the last writer's, and the other one gives way.
  auto after = ReadHolder(path);
  if (!after) return refused(after.error());
  if (!*after || (*after)->owner != self) {
    return *after ? Fail(LeaseHeld(**after)) : refused(MakeError("it was removed meanwhile"));
  }
  RequestLease lease;
  lease.held_ = true;
  return lease;
}

void RequestLease::Release() {
  if (!std::exchange(held_, false)) return;
  const std::string path = RequestLeasePath();
  auto found = ReadHolder(path);
  if (!found || !*found || (*found)->owner != platform::CurrentProcessIdentity()) return;
  if (auto host = platform::HostPath(path)) (void)platform::RemoveFile(platform::PathText(*host));
}

}  // namespace fendrel::brevikmanager
