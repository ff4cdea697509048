/*
 * Turns log data into bytes: a text line, a one-line JSON record, and a general JSON encoding with
 * a plain name:value fallback. The Append functions add to the end of a buffer the caller owns and
 * never clear it, so the order of calls is the order of the output. Times pass through ToCivil and
 * AppendDateTime, which hands back the parts so the caller can write its own fraction. JSON
 * objects are opened and closed by the lifetime of an ObjectWriter, so the blocks around these
 * objects are part of the format: a writer must be destroyed before its parent gets another key.
 */
#include "common/logger/record_format.hpp"

#include <array>

#include "base/text/hex.hpp"
#include "base/text/json_text.hpp"
#include "base/text/utf8.hpp"

namespace fendrel::logger {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;

void Append(Buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

bool IsControl(char c) {
  // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative,
  // compare below 0x20 and be escaped as a control character.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Appends the control character `c` as an escape a reader sees as such: \r,
// \n, \t or \xNN.
void AppendEscapedControl(Buffer& out, char c) {
  switch (c) {
    case '\r':
      Append(out, "\\r");
      return;
    case '\n':
      Append(out, "\\n");
      return;
    case '\t':
      Append(out, "\\t");
      return;
    default:
      std::string escape = "\\x";
      text::AppendHexByte(escape, static_cast<unsigned char>(c), true);
      Append(out, escape);
  }
}

// A field of the line's head (host, service, transaction id, level): every
// control character escaped, so the head stays on its line.
void AppendField(Buffer& out, std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) {
      AppendEscapedControl(out, c);
    } else {
      out.push_back(c);
    }
  }
}

// The message may span lines (an error with its call stack), but every line
// after the first starts with a tab: only a record's own first line starts
// with its time, so no text logged can pass for a record. Other control
// characters are escaped; a final line feed ends the record.
void AppendMessage(Buffer& out, std::string_view message) {
  // Takes off one line feed at most, and the one added at the end of this function replaces it, so
  // "a" and "a\n" give the same bytes.
  if (message.ends_with('\n')) message.remove_suffix(1);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\n') {
      out.push_back('\n');
      // A continuation that already starts with a tab gets no second one: "a\nb" becomes "a\n\tb",
      // while "a\n\tb" stays as it is. A line feed left at the very end is followed by a tab too,
      // so "a\n\n" is written as "a\n\t\n".
      if (i + 1 == message.size() || message[i + 1] != '\t') out.push_back('\t');
    } else if (IsControl(c) && c != '\t') {
      AppendEscapedControl(out, c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
}

// Appends `value` in decimal, padded with zeros to `width` digits.
void AppendPadded(Buffer& out, long long value, int width) {
  // A 64-bit value has at most 20 digits, so 24 places are enough. They are filled from the lowest
  // digit up and written out backwards.
  std::array<char, 24> digits{};
  int n = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long,
  // whose negation would overflow as a signed value.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  // The body runs at least once, so zero still yields the digit "0".
  do {
    digits[static_cast<std::size_t>(n++)] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The sign comes before the padding and does not count towards the width: -5 with width 2 gives
  // "-05".
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[static_cast<std::size_t>(--n)]);
}

// A time split into calendar date and time of day. Month and day count from 1; nanos is what
// remains within the second, 0 to 999,999,999, not a total.
struct CivilTime {
  long long year;
  unsigned month, day;
  long long hours, minutes, seconds, nanos;
};

CivilTime ToCivil(Timestamp time) {
  // Rounds down, not towards zero, so inDay is never negative. One nanosecond before 1970 falls on
  // 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(time);
  const std::chrono::year_month_day ymd{day};
  const auto inDay = (time - day).count();  // nanoseconds since midnight
  constexpr long long kSecond = 1'000'000'000;
  // The time of day is cut down by whole divisions. For 12:08:15, which is 43,695 seconds,
  // dividing by 60 gives 728 minutes, and 728 % 60 leaves 8; 43,695 % 60 leaves 15.
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          inDay / (3600 * kSecond),
          inDay / (60 * kSecond) % 60,
          inDay / kSecond % 60,
          inDay % kSecond};
}

// "YYYY<d>MM<d>DD<between>hh:mm:ss", to the whole second; gives the parts for the fraction.
CivilTime AppendDateTime(Buffer& out, Timestamp time, char dateSeparator, char between) {
  const CivilTime t = ToCivil(time);
  AppendPadded(out, t.year, 4);
  out.push_back(dateSeparator);
  AppendPadded(out, t.month, 2);
  out.push_back(dateSeparator);
  AppendPadded(out, t.day, 2);
  out.push_back(between);
  AppendPadded(out, t.hours, 2);
  out.push_back(':');
  AppendPadded(out, t.minutes, 2);
  out.push_back(':');
  AppendPadded(out, t.seconds, 2);
  return t;
}

// A JSON string literal. Bytes that are not UTF-8 become U+FFFD so the line stays
// valid JSON; `htmlSafe` also escapes "<", ">" and "&" (and U+2028, U+2029).
void AppendJSONString(Buffer& out, std::string_view text, bool htmlSafe = false) {
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back('\\');
      out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
      ++i;
    } else if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
      Append(out, "\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (const auto n = text::Utf8SequenceLength(text.substr(i)); n == 0) {
      // Skips a single byte and tries again from the next, so two stray bytes 0xFF 0xFE give two
      // replacement characters and valid text after them is kept.
      Append(out, "\\ufffd");
      ++i;
    } else if (htmlSafe && n == 3 && text.substr(i, 2) == "\xE2\x80" &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // Both separators begin with the bytes E2 80 and differ only in the third, A8 or A9. The
      // check that n is 3 comes first, so reading text[i + 2] stays inside the text.
      Append(out, text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      Append(out, text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// Writes "key":value pairs of one object, with the separators between them.
class ObjectWriter {
 public:
  // The opening brace is written here and the closing one by the destructor, so the object is
  // complete only once the writer goes out of scope. Copying is disabled because a copy would
  // write a second closing brace.
  ObjectWriter(Buffer& out, bool htmlSafe) : out_(out), htmlSafe_(htmlSafe) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator and the key, then returns the same buffer; the caller must append exactly
  // one JSON value before the next key. A nested ObjectWriter built on the result counts as that
  // value.
  Buffer& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJSONString(out_, key, htmlSafe_);
    out_.push_back(':');
    return out_;
  }
  // An empty value drops the key as well, since Key is called only after the check. An object
  // whose texts are all empty is therefore written as {}.
  void Text(std::string_view key, std::string_view value) {
    if (!value.empty()) AppendJSONString(Key(key), value, htmlSafe_);
  }
  // The json text goes in unescaped, so it must already be one complete JSON value, such as the
  // result of Dump.
  void Raw(std::string_view key, std::string_view json) { Append(Key(key), json); }

 private:
  Buffer& out_;
  bool htmlSafe_;
  bool first_ = true;
};

// nlohmann's text of a value; `strict` fails on text that is not UTF-8 instead of
// replacing it.
std::string Dump(const auto& value, bool strict) {
  using Handler = nlohmann::json::error_handler_t;
  return value.dump(-1, ' ', false, strict ? Handler::strict : Handler::replace);
}

void AppendErrorRecord(Buffer& out, const entity::Error& error, bool htmlSafe) {
  ObjectWriter object(out, htmlSafe);
  object.Text("Id", error.ID);
  object.Text("Message", error.Message);
  object.Text("Type", error.Type);
  object.Text("StackTrace", error.StackTrace);
}

// The log record writes the event's data entries among its fields and replaces
// text that is not UTF-8; the general encoding nests them under "Data", escapes
// "<", ">" and "&", and fails on such text.
enum class EventEncoding { kLogRecord, kGeneral };

// Writes one event as a JSON object; the caller has just written its key. The order of the calls
// below is the order of the fields. Only Data and Audit go through Dump and can fail on text that
// is not UTF-8; strings written by Text get U+FFFD in either encoding.
void AppendEvent(Buffer& out, const entity::Event& event, EventEncoding encoding) {
  const bool general = encoding == EventEncoding::kGeneral;
  const auto dump = [&](const auto& value) {
    // Dump leaves "<", ">" and "&" as they are, so the general encoding escapes them in the
    // finished JSON text.
    return general ? text::EscapeHtmlInJSON(Dump(value, true)) : Dump(value, false);
  };
  ObjectWriter e(out, general);
  Buffer& date = e.Key("Date");
  // The quotes are added by hand because AppendRFC3339 writes the bare time, whose characters need
  // no escaping.
  date.push_back('"');
  AppendRFC3339(date, event.Date);
  date.push_back('"');
  e.Text("Source", event.Source);
  e.Text("Type", event.LogLevel);
  e.Text("Message", event.Message);
  e.Text("Id", event.ID);
  e.Text("Description", event.Description);
  // A duration of zero is left out, like an empty text. Width 1 means no padding.
  if (event.Duration != 0) AppendPadded(e.Key("Duration"), event.Duration, 1);
  if (event.Error) AppendErrorRecord(e.Key("Error"), *event.Error, general);
  // Data that is not an object, or has no entries, is left out in both encodings; the log record
  // needs names to use as field keys.
  if (event.Data.is_object() && !event.Data.empty()) {
    if (general) {
      e.Raw("Data", dump(event.Data));
    } else {
      for (const auto& [key, value] : event.Data.items()) e.Raw(key, dump(value));
    }
  }
  if (event.Audit) e.Raw("Audit", dump(*event.Audit));
}

}  // namespace

void AppendCaller(Buffer& out, const Caller& caller) {
  if (caller.file.empty()) {
    Append(out, "????:0");
    return;
  }
  std::string_view file = caller.file;
  // Finds the second "/" from the end and keeps what follows: "/a/b/c.cpp" has them at 4 and 2 and
  // becomes "b/c.cpp". The test for last > 0 matters for "/c.cpp", where last - 1 would wrap round
  // to the largest position and search the whole path again.
  if (const auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const auto before = file.rfind('/', last - 1); before != std::string_view::npos) {
      file.remove_prefix(before + 1);
    }
  }
  Append(out, file);
  out.push_back(':');
  AppendPadded(out, caller.line, 1);
}

void AppendTextLine(Buffer& out, Timestamp time, std::string_view host, std::string_view service,
                    std::string_view transactionId, const Caller& caller, std::string_view level,
                    std::string_view message) {
  const CivilTime t = AppendDateTime(out, time, '/', ' ');
  out.push_back('.');
  // Cuts to microseconds without rounding: 123,456,789 ns gives 123456, and 5,000 ns gives 000005.
  // Rounding up could reach a seventh digit.
  AppendPadded(out, t.nanos / 1000, 6);
  out.push_back(' ');
  AppendField(out, host);
  out.push_back(' ');
  AppendField(out, service);
  out.push_back(' ');
  AppendField(out, transactionId);
  out.push_back(' ');
  AppendCaller(out, caller);
  Append(out, ": ");
  AppendField(out, level);
  out.push_back(' ');
  AppendMessage(out, message);
}

void AppendRFC3339(Buffer& out, Timestamp time, std::chrono::minutes offset) {
  // The offset is added before the split, so the date moves too when local time crosses midnight.
  const CivilTime t = AppendDateTime(out, time + offset, '-', 'T');
  // A whole second has no fraction. The check also protects the loop below, whose condition would
  // hold forever at zero.
  if (t.nanos != 0) {
    long long nanos = t.nanos;
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      // The width shrinks with each zero removed, which keeps the leading zeros right: 5,000,000
      // ns loses six zeros, leaving 5 with width 3, written as ".005".
      --width;
    }
    out.push_back('.');
    AppendPadded(out, nanos, width);
  }
  if (offset.count() == 0) {
    out.push_back('Z');
    return;
  }
  // Taking the magnitude first keeps a minus sign out of both parts: -90 minutes gives "-01:30".
  const auto minutes = offset.count() < 0 ? -offset.count() : offset.count();
  out.push_back(offset.count() < 0 ? '-' : '+');
  AppendPadded(out, minutes / 60, 2);
  out.push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

std::string FormatRFC3339(Timestamp time, std::chrono::minutes offset) {
  Buffer out;
  AppendRFC3339(out, time, offset);
  return fmt::to_string(out);
}

void AppendJSONRecord(Buffer& out, const Caller& caller, const entity::Event& event,
                      const entity::Host& host, const entity::Service& service,
                      const entity::Resource& resource) {
  {
    // The block around this writer ends before the line feed is added, so the closing brace comes
    // first and the record stays on one line.
    ObjectWriter record(out, false);
    {
      Buffer& value = record.Key("Caller");
      // The caller text is built in a buffer of its own because a path may hold characters that
      // JSON must escape, such as quotes or backslashes.
      Buffer text;
      AppendCaller(text, caller);
      AppendJSONString(value, {text.data(), text.size()});
    }
    AppendEvent(record.Key("Event"), event, EventEncoding::kLogRecord);
    {
      ObjectWriter h(record.Key("Host"), false);
      h.Text("HostName", host.Name);
    }
    {
      ObjectWriter s(record.Key("Service"), false);
      s.Text("Name", service.Name);
      s.Text("Version", service.Version);
      s.Text("Owner", service.Owner);
      s.Text("BuildNumber", service.BuildNumber);
      s.Text("CommitId", service.CommitSHA);
      s.Text("BuildVersion", service.BuildVersion);
      s.Text("Environment", service.Environment);
    }
    {
      ObjectWriter r(record.Key("Resource"), false);
      r.Text("ClientId", resource.ClientID);
      r.Text("PartnerId", resource.PartnerID);
      r.Text("CorrelationId", resource.CorrelationID);
      r.Text("UserId", resource.UserID);
      r.Text("CompanyId", resource.CompanyID);
      r.Text("SiteId", resource.SiteID);
      r.Text("AgentId", resource.AgentID);
      r.Text("EndpointId", resource.EndpointID);
      r.Text("RequestId", resource.RequestID);
    }
  }
  out.push_back('\n');
}

entity::Resource ResourceFor(const Context* context, std::string_view transactionId) {
  entity::Resource resource;
  // Both a null context and a context without a request leave the identifiers unset; the
  // correlation id then comes from transactionId below.
  if (const RequestContext* request = context ? context->Request() : nullptr) {
    resource.ClientID = request->ClientID;
    resource.PartnerID = request->PartnerID;
    resource.CorrelationID = request->TransactionID;
    resource.RequestID = request->RequestID;
    resource.UserID = request->UserID;
    resource.CompanyID = request->CompanyID;
    resource.SiteID = request->SiteID;
    resource.AgentID = request->AgentID;
    resource.EndpointID = request->EndpointID;
  }
  if (resource.CorrelationID.empty()) resource.CorrelationID = transactionId;
  return resource;
}

Result<std::string> EncodeLogContent(const entity::LogContent& content) {
  try {
    Buffer out;
    {
      ObjectWriter root(out, true);
      // The keys here end in "ID" where AppendJSONRecord writes "Id", and RequestID stands in
      // another place, so the two lists are not interchangeable.
      AppendEvent(root.Key("Event"), content.Event, EventEncoding::kGeneral);
      {
        const entity::Resource& resource = content.Resource;
        ObjectWriter r(root.Key("Resource"), true);
        r.Text("ClientID", resource.ClientID);
        r.Text("PartnerID", resource.PartnerID);
        r.Text("CorrelationID", resource.CorrelationID);
        r.Text("RequestID", resource.RequestID);
        r.Text("UserID", resource.UserID);
        r.Text("CompanyID", resource.CompanyID);
        r.Text("SiteID", resource.SiteID);
        r.Text("AgentID", resource.AgentID);
        r.Text("EndpointID", resource.EndpointID);
      }
    }
    // Read only after the inner block has ended and root has written its closing brace.
    return fmt::to_string(out);
  } catch (const nlohmann::json::exception& e) {
    // Reached when strict dumping meets text that is not UTF-8. The half-written buffer is
    // dropped, so the caller gets either the whole text or an error. Only exceptions of the JSON
    // library are turned into a result; others pass through.
    return Fail(MakeError("json: {}", e.what()));
  }
}

std::string DescribeLogContent(const entity::LogContent& content) {
  const entity::Event& e = content.Event;
  const entity::Resource& r = content.Resource;
  // Replaces bad text instead of failing, so the input that made EncodeLogContent give up does not
  // make this fallback throw as well.
  const auto dump = [](const auto& value) { return Dump(value, false); };
  std::string error = "<nil>";
  if (e.Error) {
    error = fmt::format("{{Id:{} Message:{} Type:{} StackTrace:{}}}", e.Error->ID, e.Error->Message,
                        e.Error->Type, e.Error->StackTrace);
  }
  // Doubled braces print as single ones. Unlike the JSON forms, empty fields keep their names
  // here, and a missing Error or Audit shows as <nil>. The arguments must stay in the order of the
  // names in the format text.
  return fmt::format(
      "{{Event:{{Date:{} Source:{} Type:{} Message:{} Id:{} Description:{} Duration:{} Error:{} "
      "Data:{} Audit:{}}} Resource:{{ClientID:{} PartnerID:{} CorrelationID:{} RequestID:{} "
      "UserID:{} CompanyID:{} SiteID:{} AgentID:{} EndpointID:{}}}}}",
      FormatRFC3339(e.Date), e.Source, e.LogLevel, e.Message, e.ID, e.Description, e.Duration,
      error, dump(e.Data), e.Audit ? dump(*e.Audit) : std::string("<nil>"), r.ClientID, r.PartnerID,
      r.CorrelationID, r.RequestID, r.UserID, r.CompanyID, r.SiteID, r.AgentID, r.EndpointID);
}

}  // namespace fendrel::logger
