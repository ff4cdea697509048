/*
 * Checks that the checksum services compute digests, validate a stream against an expected text,
 * and are chosen from a type that may come from JSON. ServiceFor fetches the service for a
 * supported kind, and the tests then feed it string streams or a FailingBuffer that breaks
 * partway. The validation test also points the default logger at memory, because a SHA mismatch is
 * reported both as an error and as a log line. MD5 and the SHA kinds differ in how strictly they
 * read the expected text, and NONE accepts everything without reading.
 */
#include "common/checksum/checksum.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "common/logger/logger.hpp"
#include "support/memory_stream.hpp"

namespace fendrel::checksum {
namespace {

// A stream that fails when read, after handing out `good` bytes.
class FailingBuffer : public std::streambuf {
 public:
  // The get area covers the member good_, not the parameter, so its pointers stay valid for the
  // life of the buffer. Reads are served from it until it is used up, and then underflow is
  // called.
  explicit FailingBuffer(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }
  // Set by underflow alone, so reads of the good bytes leave it false; a test that wants to notice
  // any read must start with an empty string.
  bool touched = false;

 protected:
  // Throws instead of returning end of file. std::istream catches the exception and sets badbit,
  // which lets the reader tell a failure from a normal end.
  int_type underflow() override {
    touched = true;
    throw std::ios_base::failure("disk gone");
  }

 private:
  std::string good_;
};

// For kinds known to have a service: a failed lookup is recorded, but the result is dereferenced
// all the same. ASSERT macros cannot be used here because they need a void function. An
// unsupported kind goes to GetService directly.
std::shared_ptr<const Service> ServiceFor(const Type& type) {
  auto service = GetService(type);
  EXPECT_TRUE(service.has_value());
  return *service;
}

TEST(Checksum, CalculatesLowerCaseHexDigests) {
  struct Row {
    const Type* type;
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {&MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {&MD5, "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {&SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&NONE, "anything", ""},
  };
  for (const Row& row : rows) {
    std::istringstream stream(row.input);
    // "?" can be neither a digest nor the empty text expected for NONE, so a failed calculation
    // cannot pass as a match.
    EXPECT_EQ(ServiceFor(*row.type)->Calculate(stream).value_or("?"), row.want) << row.type->Name;
  }
  // Many reads long: the pieces add up to the digest of the whole.
  std::istringstream large(std::string(1'000'000, 'a'));
  EXPECT_EQ(ServiceFor(SHA1)->Calculate(large).value_or("?"),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Checksum, ValidatesWithEachKindsRules) {
  // The default logger at TRACE, into memory: a SHA mismatch leaves a line.
  logger::Config config;
  config.LogLevel = logger::TRACE;
  config.Destination = logger::DISCARD;
  auto log = logger::Update(config).log;
  auto lines = std::make_shared<test::MemoryStream>();
  // The memory stream is shared with the logger, so the test can read the lines after the
  // validations.
  log->SetWriter(lines);
  const std::string md5 = "9e107d9d372bb6826bd81d3542a419d6";
  const std::string sha1 = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Row {
    const Type* type;
    std::string expected;
    std::optional<std::string> error;  // nullopt: valid
  };
  // MD5 ignores case and surrounding white space. The SHA kinds ignore case too, but a single
  // trailing line feed is enough to make them fail.
  const Row rows[] = {
      {&MD5, md5, std::nullopt},
      {&MD5, "  9E107D9D372BB6826BD81D3542A419D6\r\n", std::nullopt},
      {&MD5, "9e107d9d372bb6826bd81d3542a419d7", "Checksum validation failed"},
      {&SHA1, "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12", std::nullopt},
      {&SHA1, sha1 + "\n", "ErrChecksumInvalid"},
      {&SHA256, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592\n",
       "ErrChecksumInvalid"},
      {&SHA256, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", std::nullopt},
      {&NONE, "whatever", std::nullopt},
  };
  for (const Row& row : rows) {
    // Validation reads the stream to its end, so a new one is made for each row.
    std::istringstream stream(fox);
    auto valid = ServiceFor(*row.type)->Validate(stream, row.expected);
    if (!row.error) {
      EXPECT_TRUE(valid.value_or(false)) << row.type->Name << " " << row.expected;
    } else {
      // A mismatch arrives as an error and not as a valid result holding false.
      ASSERT_FALSE(valid.has_value()) << row.type->Name << " " << row.expected;
      EXPECT_EQ(valid.error().Text(), *row.error);
    }
  }
  // Only the SHA mismatches are logged, with both texts as they were.
  EXPECT_NE(lines->text.find("Invalid CheckSum :- Calculated checksum : " + sha1 +
                             " & downloaded file checksum : " + sha1 + "\n"),
            std::string::npos)
      << lines->text;
  EXPECT_EQ(lines->text.find("9e107d9d372bb6826bd81d3542a419d7"), std::string::npos);
}

TEST(Checksum, ReadErrorsAndTheUnreadNoneStream) {
  for (const Type* type : {&MD5, &SHA256}) {
    FailingBuffer buffer("some bytes");
    std::istream stream(&buffer);
    auto valid = ServiceFor(*type)->Validate(stream, "x");
    ASSERT_FALSE(valid.has_value());
    // The prefix shows that the read failure itself was reported; a plain mismatch with "x" would
    // give another text.
    EXPECT_TRUE(valid.error().Text().starts_with(
        "Checksum cannot be Calculated from downloaded component, Err : "))
        << valid.error().Text();
    FailingBuffer again("x");
    std::istream calculated(&again);
    EXPECT_FALSE(ServiceFor(*type)->Calculate(calculated).has_value());
  }
  // With no good bytes, the first attempt to read a character reaches underflow and sets touched.
  FailingBuffer buffer("");
  std::istream stream(&buffer);
  EXPECT_TRUE(ServiceFor(NONE)->Validate(stream, "x").value_or(false));
  EXPECT_FALSE(buffer.touched);
}

TEST(Checksum, TypesInJsonAndTheirServices) {
  struct Row {
    std::string raw;
    const Type* want;
  };
  // White space outside the quotes and letter case do not matter, but a blank inside the quotes
  // makes the name unknown. Unknown names, null and numbers become NONE instead of an error.
  const Row rows[] = {
      {"\"md5\"", &MD5}, {"  \"SHA256\"  ", &SHA256}, {"\"sha1\"", &SHA1}, {"\"crc32\"", &NONE},
      {"null", &NONE},   {"\"NONE\"", &NONE},         {"2", &NONE},        {"\" md5\"", &NONE},
  };
  for (const Row& row : rows) EXPECT_EQ(TypeFromJSON(row.raw), *row.want) << row.raw;
  EXPECT_EQ(ToJSON(SHA1), "\"SHA1\"");
  EXPECT_NE(MD5, SHA1);
  // This type is named MD5 and still gets no service, so the name alone does not select one.
  auto odd = GetService(Type{2, "MD5", "\"md5\""});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "ErrUnsupportedChecksumType");
}

}  // namespace
}  // namespace fendrel::checksum
