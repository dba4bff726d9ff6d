#include "prompt_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nimbra {
namespace {

const std::string USAGE_LINE = "usage: test";

// Standard input from a string, honouring the reader's limit the way the
// real one does, and counting how often it is asked.
struct FakeStdin {
  std::string content;
  int reads = 0;
  std::size_t last_limit = 0;
  StdinReader reader() {
    return [this](std::size_t limit) -> std::expected<std::string, std::string> {
      ++reads;
      last_limit = limit;
      return content.substr(0, limit);
    };
  }
};

TEST(PromptInput, WithoutFinalLineFeedDropsOneOnly) {
  EXPECT_EQ(without_final_line_feed(""), "");
  EXPECT_EQ(without_final_line_feed("\n"), "");
  EXPECT_EQ(without_final_line_feed("a\n\n"), "a\n");
  EXPECT_EQ(without_final_line_feed("a\r\n"), "a\r");
  EXPECT_EQ(without_final_line_feed("a"), "a");
}

TEST(PromptInput, AttachmentsFollowThePromptUnderTheirNames) {
  EXPECT_EQ(join_attachments("p", {}), "p");
  EXPECT_EQ(join_attachments("p", {{"a.md", "A\n"}, {std::string(STDIN_NAME), ""}}),
            "p\n\n--- a.md ---\nA\n\n\n--- (standard input) ---\n");
}

TEST(PromptInput, TheCapHoldsForStandardInputAndTheWholePrompt) {
  struct Case {
    const char* name;
    std::string operand;
    std::vector<std::string> files;
    std::size_t input_size;
    bool ok;
  } cases[] = {
      {"prompt at the cap", "-", {}, PROMPT_CAP, true},
      {"prompt one over", "-", {}, PROMPT_CAP + 1, false},
      // "p" and the 27 bytes of the heading line count too.
      {"file fills the cap exactly", "p", {"-"}, PROMPT_CAP - 1 - 27, true},
      {"file one over", "p", {"-"}, PROMPT_CAP - 27, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStdin in{std::string(c.input_size, 'x')};
    const auto prompt = read_prompt_with_files(c.operand, c.files, USAGE_LINE, in.reader());
    EXPECT_EQ(in.reads, 1);
    ASSERT_EQ(prompt.has_value(), c.ok) << (prompt ? "" : prompt.error().message);
    if (c.ok) {
      EXPECT_LE(prompt->size(), PROMPT_CAP);
    } else {
      EXPECT_EQ(prompt.error().kind, CommandError::Kind::Runtime);
    }
  }
}

TEST(PromptInput, StandardInputIsReadOnlyForTheDash) {
  FakeStdin in{"never"};
  const auto plain = read_prompt_with_files("--", {}, USAGE_LINE, in.reader());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "--");
  const auto empty = read_prompt_with_files("", {}, USAGE_LINE, in.reader());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(in.reads, 0);
}

TEST(PromptInput, EmptyInputIsTheUsageLine) {
  for (const std::string input : {"", "\n"}) {
    FakeStdin in{input};
    const auto prompt = read_prompt_with_files("-", {}, USAGE_LINE, in.reader());
    ASSERT_FALSE(prompt.has_value());
    EXPECT_EQ(prompt.error().kind, CommandError::Kind::Usage);
    EXPECT_EQ(prompt.error().message, USAGE_LINE);
  }
  // As a file, empty standard input is just an empty text.
  FakeStdin in{""};
  const auto prompt = read_prompt_with_files("p", {"-"}, USAGE_LINE, in.reader());
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(*prompt, "p\n\n--- (standard input) ---\n");
}

TEST(PromptInput, ReadFailuresNameTheirSource) {
  const StdinReader broken = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected("Input/output error");
  };
  const auto prompt = read_prompt_with_files("-", {}, USAGE_LINE, broken);
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error().message, "cannot read standard input: Input/output error");

  // A path with control characters is shown escaped.
  const auto odd = read_prompt_with_files("p", {"/nonexistent/\x1b[2J"}, USAGE_LINE, broken);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message, "cannot read /nonexistent/\\u{1b}[2J: No such file or directory");
}

TEST(PromptInput, ReadBoundedStopsAtTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1000, 'z');
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), 1000);
  ::close(fds[1]);
  const auto head = read_bounded(fds[0], 300);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::string(300, 'z'));
  const auto rest = read_bounded(fds[0], 5000);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 700u);
  ::close(fds[0]);
  const auto closed = read_bounded(fds[0], 10);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace nimbra
