#pragma once

// A logger of its own for a test, its lines kept in memory.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.hpp"
#include "support/memory_stream.hpp"

namespace fendrel::test {

template <typename Stream = MemoryStream>
struct CapturedLog {
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<Stream> lines;
};

// A logger registered under `name` at `level`, writing into a `Stream`.
template <typename Stream = MemoryStream>
CapturedLog<Stream> CaptureLog(const std::string& name, const logger::LogLevel& level) {
  logger::Config config;
  config.Name = name;
  config.LogLevel = level;
  config.Destination = logger::DISCARD;
  CapturedLog<Stream> captured{logger::Create(config).log, std::make_shared<Stream>()};
  captured.log->SetWriter(captured.lines);
  return captured;
}

// The lines of `text` that contain `needle`, in order, each from the needle on.
inline std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find(needle); at != std::string::npos) {
      found.push_back(line.substr(at));
    }
  }
  return found;
}

}  // namespace fendrel::test
