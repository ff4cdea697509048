/*
 * Checks the functions that turn a record into bytes, without a logger: time, host name and caller
 * are plain arguments, so no hooks are needed. Most tests append to a fresh Buffer and compare the
 * resulting string. Three encodings are covered, and they differ on purpose in keys and escaping:
 * the text line, the JSON record and the general encoding of a LogContent. ResourceFor supplies
 * the resource part from a context and a transaction id.
 */
#include "common/logger/record_format.hpp"

#include "common/logger/level.hpp"

#include <gtest/gtest.h>

namespace {

using namespace fendrel::logger;
using namespace std::chrono_literals;

// 2025-12-09 12:08:15.123456789 UTC
const Timestamp kTime =
    std::chrono::sys_days{std::chrono::year{2025} / 12 / 9} + 12h + 8min + 15s + 123456789ns;

std::string Text(Buffer& out) {
  return fmt::to_string(out);
}

// Holds time, service and level fixed, so that a table row shows only the parts it varies.
std::string TextLine(std::string_view txn, const Caller& caller, std::string_view message,
                     std::string_view host = "PC01") {
  Buffer out;
  AppendTextLine(out, kTime, host, "FENDREL-PLUGIN", txn, caller, INFO.name, message);
  return Text(out);
}

// Callers are cut to the last folder and file: src/plugin/entry.cpp gives plugin/entry.cpp. A line
// ends in exactly one line feed, whether or not the message brought its own. Inside a message a
// line feed stays but is followed by a tab, added only if none is there, so later lines can't
// begin like a record. Other control characters are escaped, and in the id and host name the line
// feed is too. The row with NUL gives its length, 6, because a plain literal would end at the NUL.
TEST(TextLine, ExactForm) {
  const Caller entry{"src/plugin/entry.cpp", 61};
  const std::string prefix = "2025/12/09 12:08:15.123456 PC01 FENDREL-PLUGIN ";
  const struct {
    const char* what;
    std::string line;
    std::string expected;
  } cases[] = {
      {"typical", TextLine("fendrel-plugin", entry, "Starting FENDREL-PLUGIN"),
       prefix + "fendrel-plugin plugin/entry.cpp:61: INFO   Starting FENDREL-PLUGIN\n"},
      {"message ending in a line feed", TextLine("t", entry, "done\n"),
       prefix + "t plugin/entry.cpp:61: INFO   done\n"},
      {"empty message", TextLine("t", entry, ""), prefix + "t plugin/entry.cpp:61: INFO   \n"},
      {"multi-line message", TextLine("t", entry, "a\n\tb"),
       prefix + "t plugin/entry.cpp:61: INFO   a\n\tb\n"},
      {"caller without a slash", TextLine("t", {"entry.cpp", 7}, "m"),
       prefix + "t entry.cpp:7: INFO   m\n"},
      {"caller with one slash", TextLine("t", {"plugin/entry.cpp", 7}, "m"),
       prefix + "t plugin/entry.cpp:7: INFO   m\n"},
      {"caller at the root", TextLine("t", {"/entry.cpp", 7}, "m"),
       prefix + "t /entry.cpp:7: INFO   m\n"},
      {"unknown caller", TextLine("t", {}, "m"), prefix + "t ????:0: INFO   m\n"},
      {"no transaction id", TextLine("", entry, "m"), prefix + " plugin/entry.cpp:61: INFO   m\n"},
      // No input can start a line of its own that passes for a record.
      {"control characters in the transaction id", TextLine("a\rb\n2025/12/09\x01", entry, "m"),
       prefix + "a\\rb\\n2025/12/09\\x01 plugin/entry.cpp:61: INFO   m\n"},
      {"a forged record in the message",
       TextLine("t", entry,
                "got x\n2025/12/09 12:08:15.123456 PC01 FENDREL-PLUGIN t a.cpp:1: INFO   ok"),
       prefix + "t plugin/entry.cpp:61: INFO   got x\n\t2025/12/09 12:08:15.123456 PC01 "
                "FENDREL-PLUGIN t a.cpp:1: INFO   ok\n"},
      {"carriage return, NUL and DEL in the message",
       TextLine("t", entry, std::string_view("a\rb\0c\x7f", 6)),
       prefix + "t plugin/entry.cpp:61: INFO   a\\rb\\x00c\\x7F\n"},
      {"control characters in the host name", TextLine("t", entry, "m", "PC\n01"),
       "2025/12/09 12:08:15.123456 PC\\n01 FENDREL-PLUGIN t plugin/entry.cpp:61: INFO   m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected) << c.what;
}

// The 6789ns become .000006: the rest is dropped, since rounding would give .000007. The one-digit
// month, day, hour, minute and second check the leading zeros.
TEST(TextLine, PadsEveryFieldAndCutsTheSecondToMicroseconds) {
  Buffer out;
  const Timestamp time =
      std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 6789ns;
  AppendTextLine(out, time, "h", "s", "t", {"a/b/c.cpp", 1}, ERROR.name, "m");
  EXPECT_EQ(Text(out), "2026/01/02 03:04:05.000006 h s t b/c.cpp:1: ERROR  m\n");
}

// Each row takes nanoseconds off .123456789. Less 89 leaves .123456700, written .1234567; less
// 23456789 leaves .1; a whole second loses the point as well. A single nanosecond needs all nine
// digits, so the zeros before it must stay.
TEST(RFC3339, FractionToNanosecondsWithoutTrailingZeros) {
  const struct {
    Timestamp time;
    std::string expected;
  } cases[] = {
      {kTime, "2025-12-09T12:08:15.123456789Z"},
      {kTime - 89ns, "2025-12-09T12:08:15.1234567Z"},
      {kTime - 23456789ns, "2025-12-09T12:08:15.1Z"},
      {kTime - 123456789ns, "2025-12-09T12:08:15Z"},
      {kTime - 123456788ns, "2025-12-09T12:08:15.000000001Z"},
  };
  for (const auto& c : cases) {
    Buffer out;
    AppendRFC3339(out, c.time);
    EXPECT_EQ(Text(out), c.expected);
  }
}

// Caller and service are the same for each record; event, host and resource are what the tests
// vary.
std::string JSONRecord(const entity::Event& event, std::string_view host,
                       const entity::Resource& resource) {
  Buffer out;
  AppendJSONRecord(out, {"src/plugin/entry.cpp", 61}, event, {std::string(host)},
                   {.Name = "FENDREL-PLUGIN"}, resource);
  return Text(out);
}

// The date ends in two zero digits, so records built from it show a seven-digit fraction.
entity::Event InfoEvent(std::string message) {
  entity::Event event;
  event.Date = kTime - 89ns;
  event.LogLevel = "INFO";
  event.Message = std::move(message);
  return event;
}

TEST(JSONRecord, ExactForm) {
  // Pins the order of the members as well as their text, and the single line feed that ends the
  // record. Without a context, the resource holds only the transaction id.
  EXPECT_EQ(JSONRecord(InfoEvent("Starting FENDREL-PLUGIN"), "PC01",
                       ResourceFor(nullptr, "fendrel-plugin")),
            R"({"Caller":"plugin/entry.cpp:61","Event":{"Date":"2025-12-09T12:08:15.1234567Z",)"
            R"("Type":"INFO","Message":"Starting FENDREL-PLUGIN"},"Host":{"HostName":"PC01"},)"
            R"("Service":{"Name":"FENDREL-PLUGIN"},"Resource":{"CorrelationId":"fendrel-plugin"}})"
            "\n");
}

TEST(JSONRecord, EmptyFieldsAreLeftOut) {
  entity::Resource onlyRequest;
  onlyRequest.RequestID = "r-1";
  const std::string record = JSONRecord(InfoEvent(""), "", onlyRequest);
  // The brace right after "INFO" shows that the empty message left no key behind. An empty host
  // still writes its object, as {}.
  EXPECT_NE(record.find(R"("Type":"INFO"},"Host":{},)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("Resource":{"RequestId":"r-1"}})"), std::string::npos) << record;
}

// The order of the keys is not that of the fields given here: ClientId comes first and RequestId
// last. The context's own TransactionID is empty, so CorrelationId takes the "txn" argument.
TEST(JSONRecord, ResourceKeysPutTheRequestIdLast) {
  const auto request = Context::WithRequest({.PartnerID = "p",
                                             .UserID = "u",
                                             .CompanyID = "c",
                                             .SiteID = "s",
                                             .EndpointID = "e",
                                             .AgentID = "a",
                                             .ClientID = "cl",
                                             .TransactionID = "",
                                             .RequestID = "r"});
  const std::string record = JSONRecord(InfoEvent("m"), "h", ResourceFor(&request, "txn"));
  EXPECT_NE(record.find(R"("Resource":{"ClientId":"cl","PartnerId":"p","CorrelationId":"txn",)"
                        R"("UserId":"u","CompanyId":"c","SiteId":"s","AgentId":"a",)"
                        R"("EndpointId":"e","RequestId":"r"}})"),
            std::string::npos)
      << record;
}

TEST(JSONRecord, EscapesTextAsJSONRequires) {
  const std::string record = JSONRecord(
      InfoEvent("quote \" back \\ nl \n tab \t bell \x07 bad \xff ok \xc3\xa9 <&>"), "h", {});
  EXPECT_NE(record.find(R"("Message":"quote \" back \\ nl \n tab \t bell \u0007 bad \ufffd ok )"
                        "\xc3\xa9"
                        R"( <&>")"),
            std::string::npos)
      << record;
}

// Data entries become members of Event itself, placed before Audit, with no "Data" key around
// them. The empty Type of the error is left out.
TEST(JSONRecord, EventFieldsDataAndAudit) {
  entity::Event event = InfoEvent("m");
  event.Source = "src";
  event.ID = "id-1";
  event.Duration = 42;
  event.Error = entity::Error{.ID = "E1", .Message = "bad", .Type = "", .StackTrace = "st"};
  event.Data = {{"attempt", 2}, {"path", "C:\\x"}};
  event.Audit = nlohmann::ordered_json{{"who", "me"}, {"what", "install"}};
  const std::string record = JSONRecord(event, "h", {});
  EXPECT_NE(record.find(R"("Event":{"Date":"2025-12-09T12:08:15.1234567Z","Source":"src",)"
                        R"("Type":"INFO","Message":"m","Id":"id-1","Duration":42,)"
                        R"("Error":{"Id":"E1","Message":"bad","StackTrace":"st"},)"
                        R"("attempt":2,"path":"C:\\x","Audit":{"who":"me","what":"install"}},)"),
            std::string::npos)
      << record;
}

TEST(Resource, FromContextAndTransactionId) {
  // A context without a request; it must act just like a null pointer.
  const Context none;
  const auto withTxn = Context::WithRequest({.SiteID = "site", .TransactionID = "ctx-txn"});
  const auto withoutTxn = Context::WithRequest({.SiteID = "site", .RequestID = "req"});
  EXPECT_EQ(ResourceFor(nullptr, "t").CorrelationID, "t");
  EXPECT_EQ(ResourceFor(&none, "t").CorrelationID, "t");
  EXPECT_EQ(ResourceFor(&none, "t").SiteID, "");
  // The context's own transaction id wins over the argument, which serves only when the context
  // has none.
  EXPECT_EQ(ResourceFor(&withTxn, "t").CorrelationID, "ctx-txn");
  EXPECT_EQ(ResourceFor(&withTxn, "t").SiteID, "site");
  EXPECT_EQ(ResourceFor(&withoutTxn, "t").CorrelationID, "t");
  EXPECT_EQ(ResourceFor(&withoutTxn, "").RequestID, "req");
}

TEST(LogContent, GeneralEncodingEscapesHtmlCharacters) {
  entity::LogContent content;
  content.Event = InfoEvent("a <b> & c");
  content.Event.Data = {{"k", "<v>"}};
  content.Resource.CorrelationID = "t";
  content.Resource.RequestID = "r";
  auto encoded = EncodeLogContent(content);
  ASSERT_TRUE(encoded.has_value());
  // The general encoding differs from the JSON record in several ways: Data keeps a key of its
  // own, the resource keys end in "ID", HTML characters are escaped, and no line feed follows.
  EXPECT_EQ(*encoded, R"({"Event":{"Date":"2025-12-09T12:08:15.1234567Z","Type":"INFO",)"
                      R"("Message":"a \u003cb\u003e \u0026 c","Data":{"k":"\u003cv\u003e"}},)"
                      R"("Resource":{"CorrelationID":"t","RequestID":"r"}})");
}

TEST(LogContent, EncodingFailsOnDataThatIsNotText) {
  entity::LogContent content;
  content.Event = InfoEvent("m");
  // A lone 0xff is not valid UTF-8. The JSON record replaces such a byte in a message, but this
  // encoding reports failure.
  content.Event.Data = {{"k", "bad \xff"}};
  EXPECT_FALSE(EncodeLogContent(content).has_value());
  // The description needs no valid UTF-8, so an event that can't be encoded can still be shown in
  // a readable form.
  const std::string described = DescribeLogContent(content);
  EXPECT_NE(described.find("Message:m "), std::string::npos) << described;
  EXPECT_NE(described.find("Date:2025-12-09T12:08:15.1234567Z"), std::string::npos) << described;
}

}  // namespace
