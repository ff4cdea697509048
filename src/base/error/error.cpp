/*
 * Supplies the two kinds of value an Error can hold, a plain message and a coded exception, and
 * the functions that make and print them. Either kind may own a further Error as its cause, so
 * errors form a chain that printing follows from the outside in. MakeException records raw return
 * addresses when the error is made; turning them into function names and lines waits until the
 * error is printed with a verb that shows frames.
 */
#include "base/error/error.hpp"

#include <nlohmann/json.hpp>

#include "base/stacktrace/stacktrace.hpp"

namespace fendrel {
namespace {

// Limits captured addresses, not printed frames: one address can resolve to several frames when
// calls were inlined.
constexpr int kMaxFrames = 32;

class messageError final : public Error::Value {
 public:
  explicit messageError(std::string message) : message_(std::move(message)) {}
  messageError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string Text() const override { return message_; }
  // Points into this object, so the result is valid only as long as the value lives.
  const Error* Unwrap() const override { return cause_ ? &*cause_ : nullptr; }

 private:
  std::string message_;
  std::optional<Error> cause_;
};

// Strings print without quotes and other values as JSON: {"a": 1, "b": "x"} gives map[a:1 b:x].
void PrintData(const nlohmann::json& data, std::string& out) {
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : data.items()) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value.is_string() ? value.get<std::string>() : value.dump();
  }
  out += ']';
}

void PrintFrame(const stacktrace::StackFrame& frame, std::uintptr_t address, std::string& out) {
  out += "\t\t";
  out += frame.function.empty() ? fmt::format("{:#x}", address) : frame.function;
  out += "\n\t";
  out += frame.file.empty() ? std::string("??") : frame.file;
  out += fmt::format(":{}\n", frame.line);
}

// "%v" shows the innermost call only, "%+v" every call, functions the compiler
// inlined included.
void PrintStack(const std::vector<std::uintptr_t>& callers, bool all, std::string& out) {
  // An address that resolves to no frames is passed over, so the short form shows the first frame
  // that does resolve.
  for (const std::uintptr_t address : callers) {
    for (const stacktrace::StackFrame& frame : stacktrace::ResolveFrames(address)) {
      PrintFrame(frame, address, out);
      if (!all) return;
    }
  }
}

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string code, std::optional<fendrel::Error> inner,
                std::vector<std::uintptr_t> callers, std::optional<nlohmann::json> data)
      : errorCode_(std::move(code)),
        inner_(std::move(inner)),
        callers_(std::move(callers)),
        data_(std::move(data)) {}

  const nlohmann::json* GetData() const override { return data_ ? &*data_ : nullptr; }
  std::string GetErrorCode() const override { return errorCode_; }
  const fendrel::Error* GetInnerError() const override { return inner_ ? &*inner_ : nullptr; }

  // The inner error prints with the same verb, so a detailed print is detailed all the way down.
  // An inner coded error already ends its last frame with a line feed, and the one added here
  // leaves a blank line after it.
  void Print(ErrorVerb verb, std::string& out) const override {
    if (verb == ErrorVerb::kOther) return;
    out += errorCode_;
    out += '\n';
    if (verb == ErrorVerb::kString) return;
    if (data_ && !data_->empty()) {
      out += "\tdata-";
      PrintData(*data_, out);
      out += '\n';
    }
    PrintStack(callers_, verb == ErrorVerb::kDetailed, out);
    if (inner_) {
      inner_->Print(verb, out);
      out += '\n';
    }
  }

 private:
  std::string errorCode_;
  std::optional<fendrel::Error> inner_;
  std::vector<std::uintptr_t> callers_;
  std::optional<nlohmann::json> data_;
};

}  // namespace

void Error::Value::Print(ErrorVerb verb, std::string& out) const {
  if (verb != ErrorVerb::kOther) out += Text();
}

Error::Error(std::string message) : value_(std::make_shared<messageError>(std::move(message))) {}

Error::Error(std::string message, Error cause)
    : value_(std::make_shared<messageError>(std::move(message), std::move(cause))) {}

Error::Error(std::shared_ptr<const Value> value) : value_(std::move(value)) {}

// Must stay out of line: the skip count of 1 leaves out this function's own frame, and if it were
// inlined the caller's frame would be dropped instead.
[[gnu::noinline]] Error MakeException(std::string code, std::optional<Error> inner) {
  auto callers = stacktrace::CaptureStack(1, kMaxFrames);
  return Error(std::make_shared<exceptionImpl>(std::move(code), std::move(inner),
                                               std::move(callers), std::nullopt));
}

[[gnu::noinline]] Error MakeException(std::string code, std::optional<Error> inner,
                                      nlohmann::json data) {
  // Captured here rather than through the other overload, which would record this function as the
  // caller.
  auto callers = stacktrace::CaptureStack(1, kMaxFrames);
  return Error(std::make_shared<exceptionImpl>(std::move(code), std::move(inner),
                                               std::move(callers), std::move(data)));
}

std::string ToString(const Error& error, ErrorVerb verb) {
  std::string out;
  error.Print(verb, out);
  return out;
}

std::string PlainText(const Error& error) {
  // Only the outermost value is tested. Code A around code B around the message "disk full" gives
  // "A: B: disk full", while a plain message ends the walk with its own text.
  const auto* coded = dynamic_cast<const Exception*>(&error.value());
  if (coded == nullptr) return error.Text();
  std::string text = coded->GetErrorCode();
  if (const Error* inner = coded->GetInnerError()) text += ": " + PlainText(*inner);
  return text;
}

Result<> Guarded(const std::function<Result<>()>& work) {
  try {
    return work();
  } catch (const std::exception& thrown) {
    // The text is passed as an argument, not as the format, so braces in it are copied unchanged.
    return Fail(MakeError("{}", thrown.what()));
  } catch (...) {
    return Fail(MakeError("unknown exception"));
  }
}

}  // namespace fendrel
