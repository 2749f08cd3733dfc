/*
 * Checks SplitCommandLine, which turns one command-line string into a vector of arguments, against
 * two tables of cases: single rules first, then a set of numbered rows. Each case pairs an input
 * text with the exact vector expected, so an empty input must give an empty vector and not one
 * empty string. Failures name their case through SCOPED_TRACE.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mox {
namespace {

// One table row: name only labels failures, text is the input, and args is compared whole with the
// result, so order, count and empty strings all matter.
struct SplitCase {
  const char* name;
  const char* text;
  std::vector<std::string> args;
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  // The backslash rows follow one count: before a quote, each pair of backslashes gives one
  // backslash, and an odd one left over makes the quote literal. So three backslashes and a quote
  // give one backslash and a literal quote, while two give one backslash and the quote still opens
  // or closes a group. Backslashes before anything else stay as typed.
  const SplitCase cases[] = {
      {"empty",                                                               "",                  {}                                         },
      {"blanks only",                                                         " \t  ",             {}                                         },
      {"one word",                                                            "PORVIN.INI",        {"PORVIN.INI"}                             },
      {"blanks and tabs separate, runs collapse",                             " a \t b\t\tc  ",    {"a", "b", "c"}                            },
      {"quotes group and are removed",                                        R"("a b" c)",        {"a b", "c"}                               },
      {"quotes inside a word",                                                R"(x"y z"w)",        {"xy zw"}                                  },
      {"two quotes alone give an empty argument",                             R"("")",             {""}                                       },
      {"empty argument between others",                                       R"(a "" b)",         {"a", "", "b"}                             },
      {"quoted tab",                                                          "\"a\tb\"",          {"a\tb"}                                   },
      {"unterminated quote runs to the end",                                  R"(a "b c)",         {"a", "b c"}                               },
      {"backslashes alone are literal",
       R"(C:\dir\file.ini \\server\share)",                                                        {R"(C:\dir\file.ini)", R"(\\server\share)"}},
      {"trailing backslashes are literal",                                    R"(dir\ dir\\)",     {R"(dir\)", R"(dir\\)"}                    },
      {"one backslash before a quote: literal quote",                         R"(a\"b)",           {R"(a"b)"}                                 },
      {"two backslashes before a quote: one backslash, quote toggles",
       R"("a\\" b)",                                                                               {R"(a\)", "b"}                             },
      {"three backslashes before a quote: one backslash and a literal quote",
       R"(a\\\"b)",                                                                                {R"(a\"b)"}                                },
      {"four backslashes before a quote",                                     R"("a\\\\" b)",      {R"(a\\)", "b"}                            },
      {"escaped quote inside quotes",                                         R"("say \"hi\"" x)", {R"(say "hi")", "x"}                       },
      {"doubled quote inside quotes is a literal quote",                      R"("a""b")",         {R"(a"b)"}                                 },
      {"doubled quote opening an argument is an empty one",                   R"("" x)",           {"", "x"}                                  },
      {"four quotes give one literal quote",                                  R"("""")",           {R"(")"}                                   },
      {"doubled quote after even backslashes inside quotes",                  R"("a\\"" b")",      {R"(a\" b)"}                               },
      {"other characters are kept",
       "*.ini ?x %PATH% $HOME ;|&",                                                                {"*.ini", "?x", "%PATH%", "$HOME", ";|&"}  },
      {"newline is not a separator",                                          "a\nb",              {"a\nb"}                                   },
  };
  // EXPECT rather than ASSERT, so every row is checked even after one fails, and the trace adds
  // the row's name to each failure.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitCommandLine(c.text), c.args);
  }
}

// The whole table of examples that Microsoft's C runtime documentation gives
// for its command-line parsing, row for row.
TEST(SplitCommandLine, MatchesTheDocumentedTableOfExamples) {
  // Row 3 shows backslashes that are not before a quote kept as typed, and quotes inside a word
  // joining d"e f"g into de fg. Row 6 shows a doubled quote inside quotes giving a literal quote
  // while the group stays open to the end, so the whole tail is one argument.
  const SplitCase rows[] = {
      {"row 1", R"("a b c" d e)",     {"a b c", "d", "e"}       },
      {"row 2", R"("ab\"c" "\\" d)",  {R"(ab"c)", R"(\)", "d"}  },
      {"row 3", R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
      {"row 4", R"(a\\\"b c d)",      {R"(a\"b)", "c", "d"}     },
      {"row 5", R"(a\\\\"b c" d e)",  {R"(a\\b c)", "d", "e"}   },
      {"row 6", R"(a"b"" c d)",       {R"(ab" c d)"}            },
  };
  for (const SplitCase& c : rows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitCommandLine(c.text), c.args);
  }
}

}  // namespace
}  // namespace mox
