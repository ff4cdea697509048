// Standard input as the request reader sees it: blocks of what has arrived,
// not single bytes, and never a wait past its deadline.

#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/protocol/request_reader.hpp"

namespace fendrel::platform {
namespace {

// Descriptor 0 replaced by a pipe for the span of a test.
class PipedStandardInput {
 public:
  PipedStandardInput() : saved_(::dup(STDIN_FILENO)) {
    int ends[2];
    if (saved_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writer_ = ends[1];
  }
  ~PipedStandardInput() {
    CloseWriter();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  int saved_;
  int writer_ = -1;
};

TEST(StandardInput, IsReadInBlocksOfWhatHasArrived) {
  PipedStandardInput input;
  input.Write(std::string(10000, 'r'));
  protocol::StreamSource source(StandardInput());
  char buffer[protocol::kReadBufferSize];
  std::size_t total = 0;
  auto read = source.Read(buffer, sizeof buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sizeof buffer);  // the whole buffer at once, the writer still open
  total += *read;
  input.CloseWriter();
  while ((read = source.Read(buffer, sizeof buffer)) && *read > 0) total += *read;
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(total, 10000u);
}

TEST(StandardInput, AWaitPastItsDeadlineFailsAndWhatArrivedInTimeIsRead) {
  using std::chrono::steady_clock;
  PipedStandardInput input;
  char buffer[64];
  // Nothing comes, the writer still there: the read gives up at its deadline.
  auto read = ReadStandardInput(buffer, sizeof buffer,
                                steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read standard input: timed out");
  // A passed deadline still reads what is there, and the end of the input.
  input.Write("half");
  read = ReadStandardInput(buffer, sizeof buffer, steady_clock::now());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(std::string(buffer, *read), "half");
  input.CloseWriter();
  read = ReadStandardInput(buffer, sizeof buffer, steady_clock::now());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, 0u);
}

TEST(StandardInput, TheProcessWideStreamKeepsItsLimitAcrossReads) {
  PipedStandardInput input;
  StandardInput().clear();  // an earlier test may have read it to its end
  LimitStandardInput(std::chrono::milliseconds(200));
  input.Write("GET / HTTP/1.1\r\n");
  protocol::StreamSource source(StandardInput());
  char buffer[protocol::kReadBufferSize];
  auto read = source.Read(buffer, sizeof buffer);
  ASSERT_TRUE(read) << read.error().Text();
  read = source.Read(buffer, sizeof buffer);  // the rest never comes
  LimitStandardInput(std::chrono::milliseconds(0));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read standard input: timed out");
  StandardInput().clear();
}

}  // namespace
}  // namespace fendrel::platform
