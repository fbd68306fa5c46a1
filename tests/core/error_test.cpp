/*
 * Pins down the exact texts of errors and the way they are linked. An error shows its own text,
 * `error_chain_text` joins it with its causes on one line, and `render_error_report` lists the
 * same links numbered from 0, followed by a backtrace where the error carries one. The later tests
 * cover the helpers that pass errors along: wrapping as a framework error, keeping the first
 * failure, the try macro, and comparing results. Texts are mostly compared whole, so a change of
 * wording or spacing shows up here.
 */
#include "core/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace tessaly {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits at each newline and keeps what follows the last one, so "a\n" gives {"a", ""} and an
// empty text gives one empty line. The report tests rely on that last empty entry to see the final
// newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(ErrorReport, IoErrorListsChainThenBacktrace) {
  const Error error = Error::io(IoError::other("disk on fire"));
  const std::string report = render_error_report(error);
  const auto lines = split_lines(report);
  // Seven fixed lines, at least one frame and the empty entry after the final newline make 9. This
  // has to stop the test, since the lines below are read by index.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "IO error");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "With cause chain:");
  EXPECT_EQ(lines[3], "   0: IO error");
  EXPECT_EQ(lines[4], "   1: disk on fire");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "With backtrace:");
  const auto& offsets = error.raw_backtrace()->offsets;
  ASSERT_FALSE(offsets.empty());
  // One line for each offset and nothing after them, so the frame loop can index `lines[7 + i]`
  // without a further check.
  ASSERT_EQ(lines.size(), 7 + offsets.size() + 1);
  const std::regex frame(R"(   (\d+): 0x([0-9a-f]+))");
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[7 + i], m, frame)) << lines[7 + i];
    EXPECT_EQ(m[1].str(), std::to_string(i));
    // The digits are parsed back and compared as a number, so the padding does not matter here;
    // the width is checked separately.
    EXPECT_EQ(std::stoull(m[2].str(), nullptr, 16), offsets[i]);
    // Zero-padded: "0x" and the digits make 16 characters while the offset fits.
    if (offsets[i] < (std::uint64_t{1} << 56)) {
      EXPECT_EQ(m[2].length(), 14) << lines[7 + i];
    }
  }
  EXPECT_EQ(lines.back(), "") << "the report ends with a newline";
}

TEST(ErrorReport, InvalidDisplayHasNoBacktraceSection) {
  const Error error = Error::invalid_display(Display::monitor(RandrMonitor{0x1a2}));
  const std::string text =
      "The display `Monitor(RandrMonitor(0x1a2))` is invalid. If the display was a monitor, then it likely got "
      "disconnected. If it was a window, then it likely got destroyed by the user or by another program";
  EXPECT_EQ(error.display_text(), text);
  // With no cause the chain has the single link 0, which repeats the headline, and the report ends
  // right after it.
  EXPECT_EQ(render_error_report(error), text + "\n\nWith cause chain:\n   0: " + text + "\n");
  EXPECT_EQ(error.raw_backtrace(), nullptr);
  EXPECT_THAT(Error::invalid_display(Display::window(XWindow{0x400001})).display_text(),
              StartsWith("The display `Window(XWindow(0x400001))` is invalid."));
}

TEST(ErrorReport, PlatformErrorTextIsTheMessageAndTheCodeInEightUpperCaseDigits) {
  struct Case {
    std::int64_t code;
    std::string message, text;
  };
  // Without a message the code stands alone, with no parentheses. A negative code is shown as its
  // low 32 bits: -2147024891 + 2^32 = 2147942405 = 0x80070005, not the sixteen digits of the
  // 64-bit value.
  for (const auto& c : {Case{0x1f, "Bad window", "Bad window (0x0000001F)"}, Case{10, "", "0x0000000A"},
                        Case{-2147024891, "Access denied", "Access denied (0x80070005)"}}) {
    EXPECT_EQ(PlatformError(c.code, c.message).display_text(), c.text);
  }
}

TEST(ErrorReport, MlModelLoadTexts) {
  const Error error = Error::ml_model_load(MlModelLoadError::missing_ml_model_bytes(7));
  EXPECT_EQ(error.display_text(), "ML model load error");
  EXPECT_EQ(error_chain_text(error), "ML model load error: No bytes for the ML model with ID `7` are present");
  EXPECT_THAT(render_error_report(error), ::testing::Not(HasSubstr("With backtrace:")));

  EXPECT_EQ(error_chain_text(Error::ml_model_load(MlModelLoadError::missing_ml_model(3))),
            "ML model load error: No ML model by the active ML model ID `3` is present");
  // The byte 0xff is not valid UTF-8, so the text shows the replacement character U+FFFD (EF BF
  // BD) in its place and stays valid UTF-8 itself. Only the start is compared, which leaves open
  // what follows the system's message.
  const Error read = Error::ml_model_load(
      MlModelLoadError::read_ml_model_bytes(IoError::from_errno(ENOENT), 2, std::filesystem::path("/m/a\xff.onnx")));
  EXPECT_THAT(
      error_chain_text(read),
      StartsWith("ML model load error: Error reading bytes of ML model with ID `2` at path `/m/a\xEF\xBF\xBD.onnx`: "
                 "No such file or directory"));
}

TEST(ErrorReport, StatusCodeReasonPhrases) {
  struct Case {
    std::uint16_t status;
    std::string text;
  };
  // 599 has no standard reason phrase, so a placeholder takes its place and the number is still
  // shown.
  for (const Case& c : {Case{404, "Non-success status code request response: 404 Not Found"},
                        Case{503, "Non-success status code request response: 503 Service Unavailable"},
                        Case{599, "Non-success status code request response: 599 <unknown status code>"}}) {
    EXPECT_EQ(Error::non_success_status_code_request_response(c.status).display_text(), c.text);
  }
}

TEST(ErrorChain, WhateverWithAndWithoutSource) {
  const Error alone = Error::whatever("Failed to build log roller");
  EXPECT_EQ(error_chain_text(alone), "Failed to build log roller");
  EXPECT_EQ(error_source(alone), nullptr);

  const Error nested = Error::whatever("outer", Error::io(IoError::other("T")));
  EXPECT_EQ(error_chain_text(nested), "outer: IO error: T");
  const std::string report = render_error_report(nested);
  // The leading newline ties the match to the start of a line, and the three links in a row show
  // that nothing is written between them.
  EXPECT_THAT(report, HasSubstr("\n   0: outer\n   1: IO error\n   2: T\n"));
}

TEST(ErrorChain, CustomListsGeneralErrorContexts) {
  const GeneralError inner("Failed to create image shader");
  // `context` puts the new text outside and keeps the earlier error as its cause, so the chain
  // reads from the most general text to the most specific.
  const Error error = Error::custom(inner.context("While painting clip areas"));
  EXPECT_EQ(error_chain_text(error), "Custom error: While painting clip areas: Failed to create image shader");
  // A link that is no `Error` (the renderer's general errors) is written the same way.
  EXPECT_EQ(error_chain_text(inner.context("While painting clip areas")),
            "While painting clip areas: Failed to create image shader");
}

// A framework error passes unchanged; another kind is kept whole as the cause, where re-wrapping its
// display text alone kept only "System error".
TEST(ErrorChain, FrameworkErrorKeepsTheCauseAsALink) {
  const Error framework = Error::framework(GeneralError("The window `main` does not exist"));
  const Error passed = framework_error(framework);
  EXPECT_EQ(passed.kind(), Error::Kind::Framework);
  // Compares addresses: the passed error holds the very same cause, with no second framework layer
  // around it.
  EXPECT_EQ(passed.source(), framework.source());
  EXPECT_EQ(error_chain_text(passed), "Framework error: The window `main` does not exist");

  const Error wrapped = framework_error(Error::windows(PlatformError(0, "Cannot open the display")));
  EXPECT_EQ(wrapped.kind(), Error::Kind::Framework);
  // The cause is still an `Error` and not just its text, so a caller can ask for its kind and its
  // backtrace.
  const auto* cause = wrapped.source_as<Error>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), Error::Kind::Windows);
  EXPECT_NE(cause->raw_backtrace(), nullptr);
  EXPECT_EQ(error_chain_text(wrapped), "Framework error: System error: Cannot open the display (0x00000000)");
  EXPECT_THAT(render_error_report(wrapped),
              HasSubstr("\n   0: Framework error\n   1: System error\n   2: Cannot open the display (0x00000000)\n"));
}

TEST(ErrorChain, KeepFirstErrorKeepsOnlyTheFirstFailure) {
  // The return value tells whether this one result succeeded, whatever is already held: the last
  // call returns true although `first` is set, and leaves it untouched.
  std::optional<Error> first;
  EXPECT_TRUE(keep_first_error(first, Result<int>(1)));
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(keep_first_error(first, Result<void>(std::unexpected(Error::whatever("first")))));
  EXPECT_FALSE(keep_first_error(first, Result<void>(std::unexpected(Error::whatever("second")))));
  EXPECT_TRUE(keep_first_error(first, Result<void>()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(error_chain_text(*first), "first");

  std::optional<Error> mapped;
  // The optional third argument converts the error before it is stored, so `mapped` holds the
  // framework error with "gone" as its cause.
  EXPECT_FALSE(keep_first_error(mapped, Result<int>(std::unexpected(Error::whatever("gone"))), framework_error));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(error_chain_text(*mapped), "Framework error: gone");
}

TEST(ErrorChain, DecodeAtPathText) {
  const Error at_path = Error::message_pack_decode_at_path(
      DecodeAtPathError({PathSegment::field("censorConfig"), PathSegment::field("censorSelections"),
                         PathSegment::element(0), PathSegment::field("mode")},
                        "invalid value: 2, expected 0 or 1"));
  // Field names are joined by dots, while an index attaches to the name before it without one.
  EXPECT_EQ(at_path.source()->display_text(),
            "censorConfig.censorSelections[0].mode: invalid value: 2, expected 0 or 1");

  // A path of nothing but unknown segments says nothing, so it is left out together with its
  // colon, like an empty path. Next to a known segment an unknown one is kept as `?`, because it
  // still marks a level.
  const DecodeAtPathError unknown_only({PathSegment::unknown(), PathSegment::unknown()}, "boom");
  EXPECT_EQ(unknown_only.display_text(), "boom");
  EXPECT_EQ(DecodeAtPathError({}, "boom").display_text(), "boom");
  EXPECT_EQ(
      DecodeAtPathError({PathSegment::element(3), PathSegment::unknown(), PathSegment::field("x")}, "m").display_text(),
      "[3].?.x: m");
}

TEST(ErrorReport, FailingSinkStopsTheReport) {
  struct CountingSink : TextSink {
    int left;
    explicit CountingSink(int n) : left(n) {}
    // Succeeds n times and then fails, counting the failed calls too. With n = 2, `left` goes 2,
    // 1, 0 and, at the failing third write, -1; one more write would make it -2.
    bool write(std::string_view) override { return left-- > 0; }
  };
  CountingSink sink(2);
  EXPECT_FALSE(render_error_report(Error::image_encode(), sink));
  EXPECT_EQ(sink.left, -1) << "nothing is written after the first failure";
}

TEST(ErrorTry, PassesErrorsOnAndValuesThrough) {
  auto fails = []() -> Result<int> { return std::unexpected(Error::whatever("no")); };
  auto works = []() -> Result<int> { return 20; };
  auto sum = [&](bool fail) -> Result<int> {
    // The macro yields the value, or returns the error from the enclosing lambda, so the addition
    // is reached only when both calls succeed: 20 + 1 = 21.
    const int a = TESSALY_TRY(works());
    const int b = fail ? TESSALY_TRY(fails()) : 1;
    return a + b;
  };
  EXPECT_EQ(sum(false).value(), 21);
  ASSERT_FALSE(sum(true).has_value());
  EXPECT_EQ(sum(true).error().display_text(), "no");
}

TEST(ResultCompare, ResultsOfOneTypeCompareByStateThenContent) {
  using Failed = Result<int, std::string>;
  const Failed no = std::unexpected(std::string("no"));
  struct Case {
    Failed left, right;
    bool equal;
  };
  const Case cases[] = {
      {4, 4, true}, {4, 5, false}, {4, no, false}, {no, no, true}, {no, std::unexpected(std::string("other")), false},
  };
  // Each pair is compared in both orders and with `!=`, so the table needs just one order of a
  // mixed pair such as 4 and `no`.
  for (const auto& [left, right, equal] : cases) {
    EXPECT_EQ(left == right, equal);
    EXPECT_EQ(right == left, equal);
    EXPECT_EQ(left != right, !equal);
  }
  using Done = Result<void, std::string>;
  // Two successes without a value have nothing further to compare and are equal.
  EXPECT_TRUE(Done() == Done());
  EXPECT_FALSE(Done() == Done(std::unexpected(std::string("no"))));
  // With a value: equal only to a held value.
  EXPECT_TRUE(Failed(4) == 4);
  EXPECT_TRUE(Failed(4) != 5);
  EXPECT_FALSE(no == 4);
}

}  // namespace
}  // namespace tessaly
