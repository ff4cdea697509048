/*
 * Gathers the build's constants and embedded JSON into one metadata record per process, prints it
 * as a version record, and runs the command line. Create takes its names and help texts from
 * GetMetadata, then parses; the callbacks it registers run inside the parse and cannot return a
 * value, so they leave their error in a shared local that Create reads afterwards. CreateVersion
 * and WriteVersion draw on the same cached record, so RunningSince is the moment of the first
 * GetMetadata call, not of the process start.
 */
#include "common/app/app.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <iostream>
#include <mutex>

#include "common/app/build_info.hpp"
#include "common/json/record.hpp"
#include "common/logger/record_format.hpp"
#include "platform/os.hpp"
#include "platform/standard_streams.hpp"

namespace fendrel::app {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `digits` decimal digits at `at`.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    // Signs and blanks are refused too, so "+5" or " 9" in a two-digit field gives no value.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The match is exact, letter case included, and the position counts from zero: "Jan" gives 0, so a
// caller that needs a month number adds one.
template <std::size_t N>
std::optional<int> IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

TimePoint LocalNow() {
  const Timestamp now = logger::Now();
  // The offset is asked for the same instant that is returned, so the pair stays consistent across
  // a change of the local offset.
  return {now, platform::LocalUtcOffset(std::chrono::floor<std::chrono::seconds>(now))};
}

Result<Metadata> MakeMetadata() {
  Metadata metadata;
  auto compiled = ParseRFC1123Z(build::kCompiledOn);
  // An unreadable compile time is not fatal: the message goes to standard output and the current
  // time takes its place. Undecodable version information, below, does fail the call.
  if (!compiled) {
    fmt::print("{}\n", compiled.error());
    compiled = LocalNow();
  }
  metadata.RunningSince = LocalNow();
  metadata.BuildSHA = build::kBuildSHA;
  metadata.CompiledOn = *compiled;
  if (auto decoded = json::Decode(build::kVersionInfoJSON, metadata); !decoded) {
    return Fail(decoded.error());
  }
  return metadata;
}

}  // namespace

std::string SymanticVersion::String() const {
  return fmt::format("{}.{}.{}.{}", Major, Minor, Patch, Build);
}

const json::FieldTable<SymanticVersion>& SymanticVersion::Fields() {
  // A function-local static is built on the first call, so the table does not depend on the
  // initialization order of other source files. The strings are the JSON keys.
  static const json::FieldTable<SymanticVersion> fields{
      json::Member("major", &SymanticVersion::Major),
      json::Member("minor", &SymanticVersion::Minor),
      json::Member("patch", &SymanticVersion::Patch),
      json::Member("build", &SymanticVersion::Build)};
  return fields;
}

const json::FieldTable<FixedFileInfo>& FixedFileInfo::Fields() {
  static const json::FieldTable<FixedFileInfo> fields{
      json::Member("FileVersion", &FixedFileInfo::FileVersion),
      json::Member("ProductVersion", &FixedFileInfo::ProductVersion),
      json::Member("FileType", &FixedFileInfo::FileType)};
  return fields;
}

const json::FieldTable<StringFileInfo>& StringFileInfo::Fields() {
  // This ProductVersion is text, and it is the one that CreateVersion and the help texts show; the
  // numeric one in FixedFileInfo is not used by either.
  static const json::FieldTable<StringFileInfo> fields{
      json::Member("FileDescription", &StringFileInfo::Description),
      json::Member("LegalCopyright", &StringFileInfo::Copyright),
      json::Member("OriginalFilename", &StringFileInfo::Filename),
      json::Member("ProductVersion", &StringFileInfo::ProductVersion),
      json::Member("ProductName", &StringFileInfo::ProductName)};
  return fields;
}

const json::FieldTable<Metadata>& Metadata::Fields() {
  static const json::FieldTable<Metadata> fields{
      json::Member("FixedFileInfo", &Metadata::FixedFileInfo),
      json::Member("StringFileInfo", &Metadata::StringFileInfo)};
  return fields;
}

std::string FormatTime(const TimePoint& point) {
  if (!point.time) return "0001-01-01T00:00:00Z";
  return logger::FormatRFC3339(*point.time, point.offset);
}

Result<TimePoint> ParseRFC1123Z(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 -0700"
  const auto fail = [&] {
    return Fail(
        MakeError("cannot read \"{}\" as a time like \"Tue, 09 Dec 2025 12:08:15 +0000\"", text));
  };
  // The length test has to come first: the fixed positions read after it are only valid in a text
  // of 31 characters. The weekday must be one of the known names but is not compared with the
  // date.
  if (text.size() != 31 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ' ||
      (text[26] != '+' && text[26] != '-') || !IndexOf(kWeekdays, text.substr(0, 3))) {
    return fail();
  }
  const auto day = Digits(text, 5, 2);
  const auto month = IndexOf(kMonths, text.substr(8, 3));
  const auto year = Digits(text, 12, 4);
  const auto hours = Digits(text, 17, 2);
  const auto minutes = Digits(text, 20, 2);
  const auto seconds = Digits(text, 23, 2);
  const auto zone_hours = Digits(text, 27, 2);
  const auto zone_minutes = Digits(text, 29, 2);
  // A leap second, written as 60, is refused.
  if (!day || !month || !year || !hours || !minutes || !seconds || !zone_hours || !zone_minutes ||
      *hours > 23 || *minutes > 59 || *seconds > 59 || *zone_minutes > 59) {
    return fail();
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches what the digit checks let through: day 00 and days the month does not have, such as 31
  // Apr or 29 Feb 2025.
  if (!date.ok()) return fail();
  // The sign covers hours and minutes together: "-0730" gives -(7 * 60 + 30) = -450 minutes.
  const std::chrono::minutes offset((text[26] == '-' ? -1 : 1) *
                                    (*zone_hours * 60 + *zone_minutes));
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(*hours) +
                     std::chrono::minutes(*minutes) + std::chrono::seconds(*seconds);
  // Subtracting the offset turns local time into UTC: 12:08:15 at -450 minutes becomes 19:38:15
  // UTC. The offset is kept so that FormatTime can show the time in its own zone.
  return TimePoint{Timestamp(local - offset), offset};
}

Result<Metadata> GetMetadata() {
  // Made once; only the first call reports a decoding error.
  static std::once_flag once;
  static Metadata metadata;
  static std::optional<Error> first_error;
  // Local to each call and set only by the one that runs the lambda; concurrent callers wait in
  // call_once and then take the stored record. After a failed decoding that record is a default
  // Metadata, with empty names and zero times.
  bool first = false;
  std::call_once(once, [&] {
    first = true;
    auto made = MakeMetadata();
    if (made) {
      metadata = *made;
    } else {
      first_error = made.error();
    }
  });
  if (first && first_error) return Fail(*first_error);
  return metadata;
}

Result<Version> CreateVersion() {
  auto metadata = GetMetadata();
  if (!metadata) return Fail(metadata.error());
  // LastModifiedOn is not given a value, so it stays the zero time and is printed as
  // "0001-01-01T00:00:00Z".
  return Version{.Name = metadata->StringFileInfo.Filename,
                 .FileVersion = metadata->FixedFileInfo.FileVersion.String(),
                 .ProductVersion = metadata->StringFileInfo.ProductVersion,
                 .BuildSHA = metadata->BuildSHA,
                 .CompiledOn = metadata->CompiledOn,
                 .RunningSince = metadata->RunningSince};
}

Result<> WriteVersion(std::ostream& out) {
  auto version = CreateVersion();
  if (!version) return Fail(version.error());
  // The ordered variant writes the keys in the order given here; the plain nlohmann::json would
  // sort them by name.
  const nlohmann::ordered_json record = {{"name", version->Name},
                                         {"file_version", version->FileVersion},
                                         {"product_version", version->ProductVersion},
                                         {"lastModifiedOn", FormatTime(version->LastModifiedOn)},
                                         {"build_sha", version->BuildSHA},
                                         {"compiled_on", FormatTime(version->CompiledOn)},
                                         {"running_since", FormatTime(version->RunningSince)}};
  out << record.dump();
  // Flushing here brings out a write error that buffering would otherwise hide until after the
  // function had reported success.
  if (!out.flush()) return Fail(MakeError("write the version record: the stream failed"));
  return {};
}

namespace {

// The synopsis of the plug-in's command line: the default action takes the
// configuration path and the log path, both optional.
class UsageFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return fmt::format("Usage: {0} [OPTIONS] [CONFIG [LOG]]\n       {0} Version | help\n", name);
  }
};

}  // namespace

Result<> Create(const RunOperation& run, const std::vector<std::string>& arguments) {
  // A decoding error does not stop the command line; the names are then empty. If this was the
  // first GetMetadata call, the error is used up here, and a Version command that follows prints
  // the default values.
  auto metadata = GetMetadata().value_or(Metadata{});
  const auto& strings = metadata.StringFileInfo;
  CLI::App app(strings.Description, strings.Filename);
  app.name(strings.Filename);
  app.formatter(std::make_shared<UsageFormatter>());
  app.set_version_flag("-v,--version",
                       fmt::format("{} version {}", strings.Filename, strings.ProductVersion));
  app.footer(fmt::format("Version {}, compiled {}. {}", strings.ProductVersion,
                         FormatTime(metadata.CompiledOn), strings.Copyright));
  // Everything after the first positional argument is the run's.
  app.prefix_command();

  // The callbacks capture this by reference and run during the parse, so it must be declared
  // outside the try block and checked after it.
  std::optional<Error> failed;
  auto* version = app.add_subcommand("Version", "Binary Version Information");
  version->group(strings.ProductName);
  version->callback([&] {
    if (auto written = WriteVersion(std::cout); !written) failed = written.error();
    platform::CloseStandardOutput();
  });
  // Rendered when called, not here, so the help command added below is part of the text.
  const auto usage = [&] {
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  };
  app.add_subcommand("help", "Shows a list of commands or help for one command")
      ->alias("h")
      ->callback([&] { std::cout << usage() << std::flush; });
  app.callback([&] {
    // CLI11 runs the application's own callback after that of a chosen subcommand as well; without
    // this test, "Version" would also start the run operation.
    if (!app.get_subcommands().empty()) return;
    // A lone "-" passes as a positional argument, hence the length test below. Only the first
    // entry is checked: "-x" in front is refused, while "CONFIG -x" reaches run with both entries.
    const auto positional = app.remaining();
    // Options come before the first positional argument; one unknown there is misuse.
    if (!positional.empty() && positional.front().size() > 1 && positional.front()[0] == '-') {
      failed = MakeError("unknown option: {}", positional.front());
      std::cout << "Incorrect Usage: " << failed->Text() << "\n\n" << usage() << std::flush;
      return;
    }
    if (auto ran = run(positional); !ran) failed = ran.error();
  });

  // CLI11's vector overload takes arguments from the back, so they go in reversed: {program, a, b}
  // becomes {b, a, program}, and dropping the last entry leaves {b, a}.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program path
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // Help and version print and succeed; anything else is misuse.
    const int code = app.exit(error, std::cout, std::cout);
    if (code != 0) return Fail(MakeError("{}", error.what()));
    return {};
  }
  if (failed) return Fail(*failed);
  return {};
}

}  // namespace fendrel::app
