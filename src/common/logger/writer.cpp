/*
 * Supplies byte streams behind the WriteCloser interface: the two console streams, a sink that
 * drops its input, and a wrapper that shields another stream from being closed. The factory
 * functions at the end hand them out as shared pointers, so callers see only the interface.
 */
#include "common/logger/writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fendrel::logger {
namespace {

class consoleWriter final : public WriteCloser {
 public:
  consoleWriter(std::FILE* stream, const char* name) : stream_(stream), name_(name) {}

  Result<> Write(std::string_view bytes) override {
    // Flushing on each write leaves no record waiting in the stdio buffer. An empty write counts
    // as complete and still flushes.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size() ||
        std::fflush(stream_) != 0) {
      return Fail(MakeError("write {}: {}", name_, std::strerror(errno)));
    }
    return {};
  }
  Result<> Close() override { return {}; }
  Result<> Sync() override {
    if (std::fflush(stream_) != 0)
      return Fail(MakeError("sync {}: {}", name_, std::strerror(errno)));
    return {};
  }

 private:
  std::FILE* stream_;
  // Only the pointer is kept, so the name must outlive the writer; the factories pass string
  // literals.
  const char* name_;
};

class discardWriter final : public WriteCloser {
 public:
  Result<> Write(std::string_view) override { return {}; }
  Result<> Close() override { return {}; }
};

// Shares ownership of the wrapped stream and forwards all but Close, so the stream stays open for
// its other holders.
class noCloseWriter final : public WriteCloser {
 public:
  explicit noCloseWriter(std::shared_ptr<WriteCloser> stream) : stream_(std::move(stream)) {}
  Result<> Write(std::string_view bytes) override { return stream_->Write(bytes); }
  Result<> Close() override { return {}; }
  Result<> Sync() override { return stream_->Sync(); }

 private:
  std::shared_ptr<WriteCloser> stream_;
};

}  // namespace

std::shared_ptr<WriteCloser> StdoutWriter() {
  return std::make_shared<consoleWriter>(stdout, "standard output");
}

std::shared_ptr<WriteCloser> StderrWriter() {
  return std::make_shared<consoleWriter>(stderr, "standard error");
}

std::shared_ptr<WriteCloser> DiscardWriter() {
  return std::make_shared<discardWriter>();
}

std::shared_ptr<WriteCloser> WithoutClose(std::shared_ptr<WriteCloser> stream) {
  // The wrapper calls through its pointer unchecked, so a null stream is replaced here.
  if (!stream) return DiscardWriter();
  return std::make_shared<noCloseWriter>(std::move(stream));
}

}  // namespace fendrel::logger
