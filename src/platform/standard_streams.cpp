/*
 * Wraps the process's standard input and output in C++ streams whose buffers call the platform's
 * read and write functions. Input is fetched in blocks under an optional deadline; output is
 * passed on without buffering. A failure looks like end of file or a short write to the stream,
 * while the buffer keeps the actual error.
 */
#include "platform/standard_streams.hpp"

namespace fendrel::platform {

namespace {

constexpr std::size_t kInputBlock = 64 * 1024;

StandardInputBuffer& InputBuffer() {
  static StandardInputBuffer buffer;
  return buffer;
}

}  // namespace

StandardInputBuffer::StandardInputBuffer() : buffer_(kInputBlock) {}

StandardInputBuffer::int_type StandardInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  error_.reset();  // only the last read's failure counts
  auto read = ReadStandardInput(buffer_.data(), buffer_.size(), deadline_);
  if (!read) {
    error_ = read.error();
    return traits_type::eof();
  }
  if (*read == 0) return traits_type::eof();
  // Exposes only the bytes just read, so the next call to the system comes when they are used up.
  setg(buffer_.data(), buffer_.data(), buffer_.data() + *read);
  return traits_type::to_int_type(*gptr());
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize StandardOutputBuffer::xsputn(const char* data, std::streamsize size) {
  auto written = WriteStandardOutput(std::string_view(data, static_cast<std::size_t>(size)));
  if (!written) {
    error_ = written.error();
    return 0;
  }
  return size;
}

void LimitStandardInput(std::chrono::milliseconds limit) {
  // The limit becomes a fixed point in time, shared by all later reads; zero or less removes it.
  InputBuffer().SetDeadline(
      limit.count() > 0 ? InputDeadline(std::chrono::steady_clock::now() + limit) : std::nullopt);
}

std::istream& StandardInput() {
  static std::istream stream(&InputBuffer());
  return stream;
}

std::ostream& StandardOutput() {
  static StandardOutputBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace fendrel::platform
