/*
 * Checks shellCommand's command line two ways: against expected strings, and by running one line
 * through a real /bin/sh with popen to see what printf receives.
 */
#include "script/internal/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zelk::script {
namespace {

TEST(ShellCommand, QuotesEachExtraArgumentAsOneWord) {
  struct Case {
    std::vector<std::string> extra;
    std::string line;
  };
  // Each extra argument is wrapped in single quotes, and an embedded quote becomes close-quote, a
  // double-quoted quote, reopen. An empty argument still gives '' so the shell keeps it as one
  // empty word.
  const Case cases[] = {
      {{}, "jest --ci"},
      {{"--watch", "it's"}, "jest --ci '--watch' 'it'\"'\"'s'"},
      {{""}, "jest --ci ''"},
      {{"", "a b"}, "jest --ci '' 'a b'"},
      {{"$HOME", "`x`", "\\"}, "jest --ci '$HOME' '`x`' '\\'"},
  };
  for (const Case& c : cases) {
    shellInvocation sh = shellCommand("jest --ci", c.extra);
    EXPECT_EQ(sh.program, "/bin/sh");
    EXPECT_EQ(sh.args, (std::vector<std::string>{"-c", c.line}));
  }
}

TEST(ShellCommand, DeclaredTextIsLeftToTheShell) {
  shellInvocation sh = shellCommand("a && b | 'c'", {});
  EXPECT_EQ(sh.args[1], "a && b | 'c'");
}

// The quoting only matters if a real shell hands every argument through
// unchanged, whatever it holds.
TEST(ShellCommand, RealShellReceivesTheArgumentsVerbatim) {
  // printf reuses '[%s]' for each argument, so each argument prints as one bracketed group. Any
  // argument that is split, dropped or expanded changes the output.
  const std::vector<std::string> extra = {"it's", "", "a  b", "$PATH", "*", "\"q\"", "'", "\\n", "-- x"};
  shellInvocation sh = shellCommand("printf '[%s]'", extra);
  std::string command = sh.args[1];
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::string want;
  for (const std::string& arg : extra) want += "[" + arg + "]";
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace zelk::script
