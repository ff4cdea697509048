#pragma once

// The project-wide error value. Errors are returned beside results
// (`Result<T>`), never thrown. An error's text is what the user sees; wrapping
// keeps the cause. Coded errors (`Exception`) carry a code, an inner error and
// the call stack where they were made, and print short or detailed.
//
// Printing through {fmt}:
//   {}    the natural form ("%v"): the message, or an exception's code, its
//         innermost frame and its inner error
//   {:+}  the detailed form ("%+v"): for an exception every recorded frame
//   {:s}  the short form ("%s"): for an exception the code and a line feed
//   any other spec prints nothing

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel {

// "%s", "%v", "%+v"; any other verb prints nothing.
enum class ErrorVerb { kString, kValue, kDetailed, kOther };

class Error {
 public:
  // What an error is made of; module errors with extra fields derive from it.
  class Value {
   public:
    virtual ~Value() = default;
    virtual std::string Text() const = 0;
    // Appends the printed form for `verb`; by default the text (nothing for kOther).
    virtual void Print(ErrorVerb verb, std::string& out) const;
    // The error this one wraps, or null.
    virtual const Error* Unwrap() const { return nullptr; }
  };

  explicit Error(std::string message);
  // `message` already says what failed, usually with the cause's text in it.
  Error(std::string message, Error cause);
  explicit Error(std::shared_ptr<const Value> value);

  std::string Text() const { return value_->Text(); }
  const Error* Unwrap() const { return value_->Unwrap(); }
  void Print(ErrorVerb verb, std::string& out) const { value_->Print(verb, out); }
  const Value& value() const { return *value_; }

  // The first value in the chain (this error, then what it wraps) of type T.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
      if (auto* found = dynamic_cast<const T*>(e->value_.get())) return found;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const Value> value_;
};

// A value or the error that stopped it. Ignoring one is a compile error (the
// build treats warnings as errors): `(void)` is the only way to drop it.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  // NOLINTNEXTLINE(cppcoreguidelines-rvalue-reference-param-not-moved): the base moves
  using std::expected<T, Error>::expected;
  Result() = default;
  // What the standard monadic operations hand back.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

template <typename... Args>
Error MakeError(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error WrapError(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// A coded error. Its text is the code alone.
class Exception : public Error::Value {
 public:
  std::string Error() const { return GetErrorCode(); }
  // Named data, or null when the exception carries none.
  virtual const nlohmann::json* GetData() const = 0;
  virtual std::string GetErrorCode() const = 0;
  virtual const fendrel::Error* GetInnerError() const = 0;

  std::string Text() const final { return GetErrorCode(); }
  const fendrel::Error* Unwrap() const final { return GetInnerError(); }
};

// Makes a coded error, recording the call stack of its caller (at most 32 frames).
Error MakeException(std::string code, std::optional<Error> inner = std::nullopt);
// The same with named data (a JSON object whose entries print in key order).
Error MakeException(std::string code, std::optional<Error> inner, nlohmann::json data);

// Follows the text of an exception turned into a coded error: the call stack
// recorded is where it was caught, since where it was thrown is not known.
inline constexpr char kCatchSiteNote[] =
    " (the call stack below is where the exception was caught; where it was thrown is not known)";

// Runs `work`; an exception it throws comes back as an error value with the
// exception's text ("unknown exception" for one of another kind), so that a
// caller's undo path runs whichever way the work failed.
Result<> Guarded(const std::function<Result<>()>& work);

// The printed form of an error for a verb, as a string.
std::string ToString(const Error& error, ErrorVerb verb = ErrorVerb::kValue);

// What an error says, for a text that leaves the process (a notification's
// description): its text, and for a coded error its code, ": " and its inner
// error's plain text; never a call stack, a tab or a line feed of its own. A
// message meant for the host quotes a coded error through this, not "{}".
std::string PlainText(const Error& error);

}  // namespace fendrel

template <>
struct fmt::formatter<fendrel::Error> {
  fendrel::ErrorVerb verb = fendrel::ErrorVerb::kValue;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    auto end = it;
    while (end != ctx.end() && *end != '}') ++end;
    const std::string_view spec(it, static_cast<std::size_t>(end - it));
    if (spec == "+") {
      verb = fendrel::ErrorVerb::kDetailed;
    } else if (spec == "s") {
      verb = fendrel::ErrorVerb::kString;
    } else if (!spec.empty() && spec != "v") {
      verb = fendrel::ErrorVerb::kOther;
    }
    return end;
  }

  template <typename FormatContext>
  auto format(const fendrel::Error& error, FormatContext& ctx) const {
    std::string out;
    error.Print(verb, out);
    return std::copy(out.begin(), out.end(), ctx.out());
  }
};

// An absent error prints as "<nil>".
template <>
struct fmt::formatter<std::optional<fendrel::Error>> : fmt::formatter<fendrel::Error> {
  template <typename FormatContext>
  auto format(const std::optional<fendrel::Error>& error, FormatContext& ctx) const {
    if (!error) return fmt::format_to(ctx.out(), "<nil>");
    return fmt::formatter<fendrel::Error>::format(*error, ctx);
  }
};
