// The reading of the inode reset's confirmation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "itable.h"

namespace {
// An answer is accepted when its first three characters are "yes" in any case, with or without a
// newline and whatever follows ("yesterd"); a leading space, "ye" or "y" alone is refused.
TEST(ItableReset, Confirmation) {
  struct {
    const char *answer;
    bool yes;
  } cases[] = {
      {"yes\n", true}, {"YES\n", true}, {"Yes\n", true}, {"yEs", true}, {"yesterd", true},
      {"y\n", false},  {"no\n", false}, {"\n", false},   {"", false},   {" yes\n", false}, {"ye\n", false},
  };
  for (auto &c : cases) EXPECT_EQ(itable_reset_confirmed(c.answer), c.yes) << c.answer;
}

// Asks the given number of questions from the same stream, each into an 8-byte buffer prefilled
// with 'x'; bracketing each answer shows an empty one as "[]" and would expose a missing
// terminator as stray 'x'.
std::string answers_of(const std::string &input, int questions) {
  // fmemopen serves input's bytes as they are, including the embedded NUL of the last case, where
  // "ye\0s\n" answers "ye" and the next question still gets "yes\n".
  FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
  std::string out;
  for (int i = 0; i < questions; ++i) {
    char answer[8];
    memset(answer, 'x', sizeof answer);
    itable_read_answer(in, answer);
    out.append("[").append(answer).append("]");
  }
  fclose(in);
  return out;
}

TEST(ItableReset, EachQuestionReadsItsOwnLine) {
  struct {
    std::string input;
    std::string answers;
  } cases[] = {
      {"yes\nno\n", "[yes\n][no\n]"},
      {"yes\n", "[yes\n][]"},
      {"", "[][]"},
      {"yes", "[yes][]"},
      {"\n\n", "[\n][\n]"},
      {"123456\nyes\n", "[123456\n][yes\n]"},
      // Seven characters at most; the rest of a long line never answers the next question.
      {"abcdefgyes\nno\n", "[abcdefg][no\n]"},
      {"yesyesyes\nno\n", "[yesyesy][no\n]"},
      {"nononononoyes", "[nononon][]"},
      {std::string("ye\0s\n", 5) + "yes\n", std::string("[ye][yes\n]")},
  };
  for (auto &c : cases) EXPECT_EQ(answers_of(c.input, 2), c.answers) << c.input;
}
}  // namespace
