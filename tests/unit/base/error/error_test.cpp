/*
 * Checks how coded, wrapped, plain and absent errors turn into text under the different format
 * verbs. Small factory functions raise errors at known depths and note the source line of their
 * own call in a global. The tests then build the expected stack frames from these lines, so a
 * factory has to run before its line is read. Other tests cover attached data, nested errors and
 * the one-line plain text.
 */
#include "base/error/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using fendrel::Error;
using fendrel::ErrorVerb;
using fendrel::Exception;
using fendrel::MakeException;
using fendrel::ToString;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Expected frames carry this path just as the recorded stack prints it, so it has to change when
// the file moves.
constexpr std::string_view kThisFile = "tests/unit/base/error/error_test.cpp";

// Both stay 0 until MakeInner and MakeOuter have run; a test makes its error first and builds the
// expected frames afterwards.
int innerLine = 0;
int outerLine = 0;

// Two frames of our own below the test, so the recorded stack can be checked.
[[gnu::noinline]] Error MakeInner(std::optional<Error> cause) {
  // The call must stay on the very next line: even a comment between the two would make the noted
  // number wrong.
  innerLine = __LINE__ + 1;
  Error made = MakeException("ErrJSONFileCreateError", std::move(cause));
  return made;
}

[[gnu::noinline]] Error MakeOuter(std::optional<Error> cause) {
  // MakeOuter's frame is expected at its call to MakeInner, so again nothing may come between this
  // line and the call.
  outerLine = __LINE__ + 1;
  Error made = MakeInner(std::move(cause));
  return made;
}

// The same kind of notes as innerLine and outerLine, for the pair MakeInlined and HoldInlined.
int inlinedLine = 0;
int holderLine = 0;

// Inlined even without optimisation: its frame exists only in the debug information.
[[gnu::always_inline]] inline Error MakeInlined() {
  inlinedLine = __LINE__ + 1;
  Error made = MakeException("ErrFlushData");
  return made;
}

[[gnu::noinline]] Error HoldInlined() {
  holderLine = __LINE__ + 1;
  Error made = MakeInlined();
  return made;
}

// Recurses so that one error has depth + 1 calls of this function above the test: MakeDeep(40)
// makes 41.
[[gnu::noinline]] Error MakeDeep(int depth) {
  if (depth == 0) return MakeException("ErrDeep");
  Error made = MakeDeep(depth - 1);
  return made;
}

// A frame takes two lines: the function after two tabs, then file and line number after one.
std::string Frame(std::string_view function, int line) {
  return fmt::format("\t\t{}\n\t{}:{}\n", function, kThisFile, line);
}

// The cause never leaks into the exception's own text; it is reached through GetInnerError.
// Without a data argument GetData gives null, not an empty object.
TEST(Exception, TextIsTheCodeAlone) {
  const Error e = MakeException("ErrFlushData", Error("disk full"));
  const auto* exception = e.As<Exception>();
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->Error(), "ErrFlushData");
  EXPECT_EQ(exception->GetErrorCode(), "ErrFlushData");
  EXPECT_EQ(e.Text(), "ErrFlushData");
  ASSERT_NE(exception->GetInnerError(), nullptr);
  EXPECT_EQ(exception->GetInnerError()->Text(), "disk full");
  EXPECT_EQ(exception->GetData(), nullptr);
}

// A cause makes no difference to this form, so both rows expect the same text.
TEST(Exception, ShortFormIsTheCodeAndALineFeed) {
  for (const auto& cause : {std::optional<Error>{}, std::optional<Error>{Error("denied")}}) {
    EXPECT_EQ(fmt::format("{:s}", MakeOuter(cause)), "ErrJSONFileCreateError\n");
  }
}

TEST(Exception, ValueFormShowsTheInnermostFrameOnly) {
  const Error e = MakeOuter(std::nullopt);
  EXPECT_EQ(fmt::format("{}", e),
            "ErrJSONFileCreateError\n" + Frame("(anonymous namespace)::MakeInner", innerLine));
}

// The plain cause has no line feed of its own; the outer exception adds the one at the end.
TEST(Exception, ValueFormEndsWithTheInnerError) {
  const Error e = MakeOuter(Error("open C:\\plugin\\status.json: Access is denied."));
  EXPECT_EQ(fmt::format("{}", e), "ErrJSONFileCreateError\n" +
                                      Frame("(anonymous namespace)::MakeInner", innerLine) +
                                      "open C:\\plugin\\status.json: Access is denied.\n");
}

TEST(Exception, DetailedFormShowsEveryFrameFromTheInnermostOut) {
  const Error e = MakeOuter(Error("open status.json: Access is denied."));
  const std::string text = fmt::format("{:+}", e);
  EXPECT_THAT(text, StartsWith("ErrJSONFileCreateError\n" +
                               Frame("(anonymous namespace)::MakeInner", innerLine) +
                               Frame("(anonymous namespace)::MakeOuter", outerLine)));
  // GoogleTest derives this class name from the suite and test names, so renaming the test means
  // changing the string too.
  EXPECT_THAT(text,
              HasSubstr("Exception_DetailedFormShowsEveryFrameFromTheInnermostOut_Test::TestBody"));
  EXPECT_TRUE(text.ends_with("\nopen status.json: Access is denied.\n")) << text;
}

// The stack has one real frame for both functions, so they can only be told apart with debug
// information built in.
TEST(Exception, InlinedCallsAreFramesOfTheirOwn) {
  const std::string text = fmt::format("{:+}", HoldInlined());
  EXPECT_THAT(
      text, StartsWith("ErrFlushData\n" + Frame("(anonymous namespace)::MakeInlined", inlinedLine) +
                       Frame("(anonymous namespace)::HoldInlined", holderLine)));
}

TEST(Exception, RecordsAtMost32Calls) {
  const std::string text = fmt::format("{:+}", MakeDeep(40));
  // The code takes one line and each frame two, so 32 frames give 1 + 64 = 65 line feeds, and the
  // integer division by 2 drops the odd one.
  const auto frames = std::count(text.begin(), text.end(), '\n') / 2;
  EXPECT_EQ(frames, 32) << text;
  // The 41 calls of MakeDeep fill the limit from the innermost out, so the test's own frame is cut
  // off.
  EXPECT_EQ(text.find("TestBody"), std::string::npos) << text;
}

TEST(Exception, NestedExceptionPrintsWithTheSameVerb) {
  const Error inner = MakeException("ErrFlushData");
  const Error outer = MakeOuter(inner);
  const std::string value = fmt::format("{}", outer);
  const std::string detailed = fmt::format("{:+}", outer);
  // The inner exception is rendered whole, frames included, and the outer one adds a further line
  // feed after it.
  EXPECT_TRUE(value.ends_with(fmt::format("{}", inner) + "\n")) << value;
  EXPECT_TRUE(detailed.ends_with(fmt::format("{:+}", inner) + "\n")) << detailed;
  EXPECT_LT(value.size(), detailed.size());
}

// The keys are passed as path, attempt and come out as attempt, path. The two tabs at the end of
// the expected start belong to the first frame.
TEST(Exception, DataPrintsInKeyOrderBeforeTheFrames) {
  const Error e = MakeException("ErrWithData", std::nullopt, {{"path", "C:\\x"}, {"attempt", 2}});
  const auto* exception = e.As<Exception>();
  ASSERT_NE(exception->GetData(), nullptr);
  EXPECT_THAT(ToString(e, ErrorVerb::kValue),
              StartsWith("ErrWithData\n\tdata-map[attempt:2 path:C:\\x]\n\t\t"));
  EXPECT_EQ(ToString(e, ErrorVerb::kString), "ErrWithData\n");
}

TEST(Error, PlainAndWrappedErrorsPrintTheirMessageForEveryVerb) {
  const Error cause = MakeException("ErrFlushData");
  // The cause's short form ends in a line feed, which becomes part of the message; that is why the
  // wrapped text ends in one and the plain text does not.
  const Error wrapped = fendrel::WrapError(cause, "Failed to update status {:s}", cause);
  for (const auto verb : {ErrorVerb::kString, ErrorVerb::kValue, ErrorVerb::kDetailed}) {
    EXPECT_EQ(ToString(wrapped, verb), "Failed to update status ErrFlushData\n");
    EXPECT_EQ(ToString(Error("plain"), verb), "plain");
  }
  // As looks through the wrapper and finds the exception in the cause.
  ASSERT_NE(wrapped.As<Exception>(), nullptr);
  EXPECT_EQ(wrapped.As<Exception>()->GetErrorCode(), "ErrFlushData");
  EXPECT_EQ(Error("plain").As<Exception>(), nullptr);
}

TEST(Error, PlainTextCarriesTheTextsOfTheChainButNoFrame) {
  const Error coded =
      MakeOuter(Error("create a temporary file beside status.json: Permission denied"));
  const Error nested = MakeOuter(MakeException("ErrFlushData"));
  const struct {
    Error error;
    std::string text;
  } rows[] = {
      {coded,
       "ErrJSONFileCreateError: create a temporary file beside status.json: Permission denied"},
      {nested, "ErrJSONFileCreateError: ErrFlushData"},
      {MakeOuter(std::nullopt), "ErrJSONFileCreateError"},
      {Error("plain"), "plain"},
      // A message is its own text: what it quotes was chosen where it was made.
      {fendrel::WrapError(coded, "Error in updating config file {}", fendrel::PlainText(coded)),
       "Error in updating config file ErrJSONFileCreateError: create a temporary file beside "
       "status.json: Permission denied"},
  };
  // The row that wraps coded expects its text once: it is already quoted in the message, and
  // following the cause as well would repeat it.
  for (const auto& row : rows) {
    const std::string text = fendrel::PlainText(row.error);
    EXPECT_EQ(text, row.text);
    // Frames and the short form bring tabs and line feeds, so finding neither shows that no such
    // piece slipped in.
    EXPECT_EQ(text.find_first_of("\t\n"), std::string::npos) << text;
  }
  // The detailed form keeps the frames for the log.
  EXPECT_THAT(fmt::format("{:+}", coded),
              HasSubstr(Frame("(anonymous namespace)::MakeInner", innerLine)));
}

// An unknown verb also silences the inner error, and it neither throws nor prints a placeholder.
// The letter v is known and gives the same text as empty braces.
TEST(Error, AnyOtherVerbPrintsNothing) {
  EXPECT_EQ(fmt::format("[{:d}]", MakeException("ErrFlushData", Error("inner"))), "[]");
  EXPECT_EQ(fmt::format("[{:x}]", Error("plain")), "[]");
  EXPECT_EQ(fmt::format("[{:v}]", Error("plain")), "[plain]");
}

// An optional error can thus be formatted without testing first whether it holds one.
TEST(Error, AbsentErrorPrintsNil) {
  EXPECT_EQ(fmt::format("{}", std::optional<Error>{}), "<nil>");
  EXPECT_EQ(fmt::format("{}", std::optional<Error>{Error("x")}), "x");
}

}  // namespace
