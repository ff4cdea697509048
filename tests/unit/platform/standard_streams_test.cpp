// Standard input as the request reader sees it: blocks of what has arrived,
// not single bytes.

#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace fendrel::platform
