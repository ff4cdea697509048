#pragma once

// A log output kept in memory, for tests that read what a logger wrote.

#include <string>
#include <string_view>

#include "common/logger/writer.hpp"

namespace fendrel::test {

class MemoryStream final : public logger::WriteCloser {
 public:
  Result<> Write(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  Result<> Close() override {
    ++closes;
    return {};
  }

  std::string text;
  int closes = 0;
};

}  // namespace fendrel::test
