#pragma once

// The digest kinds a download is checked with, and for each a service that
// computes a stream's digest and checks a stream against an expected one.
// Streams are read in pieces: memory use does not grow with their size.

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::checksum {

struct Type {
  int order = 1;
  std::string Name;
  std::string value;  // the JSON form

  friend bool operator==(const Type&, const Type&) = default;
};

extern const Type NONE;
extern const Type MD5;
extern const Type SHA1;
extern const Type SHA256;

// The JSON form: the name as a JSON string.
std::string ToJSON(const Type& type);
// Reading never fails: the raw JSON text, trimmed and upper-cased, is compared
// with the forms of MD5, SHA1 and SHA256; anything else is NONE.
Type TypeFromJSON(std::string_view raw);

class Service {
 public:
  virtual ~Service() = default;
  // The stream's digest in lower-case hexadecimal; a read error is returned
  // unchanged.
  virtual Result<std::string> Calculate(std::istream& stream) const = 0;
  // Whether the stream's digest is `expected`; a mismatch is false with its error.
  virtual Result<bool> Validate(std::istream& stream, std::string_view expected) const = 0;
};

// The service of a kind; "ErrUnsupportedChecksumType" for a value that is
// none of the four.
Result<std::shared_ptr<const Service>> GetService(const Type& type);

}  // namespace fendrel::checksum
