/*
 * Table tests for parseRunArguments and parseExecArguments. Each successful parse is compared
 * field by field, and each failure must be a usageError carrying the exact message.
 */
#include "cli/internal/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/internal/commands.h"

namespace zelk::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ParseRunArguments, ReadsOptionsBeforeTheScriptName) {
  struct Case {
    Args args;
    std::string cwd, scriptName;
    Args filters, extra;
    bool recursive = false;
  };
  // Empty arguments before the name are skipped, but one after it is kept for the script. A later
  // --cwd overrides an earlier one, and a value may begin with "-", as in "-odd" or "-dir".
  const Case cases[] = {
      {{"build"}, "", "build", {}, {}},
      // After the name everything belongs to the script, options included.
      {{"build", "--filter", "x"}, "", "build", {}, {"--filter", "x"}},
      {{"--filter=a", "--filter", "b", "build", "--", "-x"}, "", "build", {"a", "b"}, {"-x"}},
      {{"build", "--", "--"}, "", "build", {}, {"--"}},
      {{"build", "a", "--", "b"}, "", "build", {}, {"a", "--", "b"}},
      {{"", "-r", "", "test", ""}, "", "test", {}, {""}, true},
      {{"--recursive", "--filter", "-odd", "t"}, "", "t", {"-odd"}, {}, true},
      {{"--cwd", "../lib", "--cwd=/x", "t"}, "/x", "t", {}, {}},
      {{"--cwd=/x", "--cwd", "-dir", "t"}, "-dir", "t", {}, {}},
      // No script name: the scripts are listed.
      {{}, "", "", {}, {}},
      {{"", "-r", "--json"}, "", "", {}, {}, true},
  };
  for (const Case& c : cases) {
    auto got = parseRunArguments(c.args);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.args) << ": " << got.error().Message();
    EXPECT_EQ(got->cwd, c.cwd);
    EXPECT_EQ(got->options.Script, c.scriptName);
    EXPECT_EQ(got->options.Select.Filters, c.filters);
    EXPECT_EQ(got->options.Args, c.extra);
    EXPECT_EQ(got->options.Select.Recursive, c.recursive);
    // The parser never sets Dir; runScript fills it in from the working directory.
    EXPECT_TRUE(got->options.Dir.empty());
  }
}

TEST(ParseRunArguments, SetsTheSelectionFlags) {
  // Every selection flag is set at once, and a repeated --if-present is accepted.
  auto got = parseRunArguments({"--include-dependencies", "--include-dependents", "--dependencies-only",
                                "--dependents-only", "--if-present", "--if-present", "x"});
  ASSERT_TRUE(got.ok());
  const workspace::Selection& o = got->options.Select;
  EXPECT_TRUE(o.IncludeDependencies && o.IncludeDependents && o.DependenciesOnly && o.DependentsOnly);
  EXPECT_TRUE(got->options.IfPresent);
  EXPECT_FALSE(o.Recursive);

  // Without the flags, all of them stay false.
  got = parseRunArguments({"x"});
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->options.Select.IncludeDependencies || got->options.IfPresent);
}

TEST(ParseRunArguments, RejectsMalformedLinesAsUsageErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  // "-rf" is not split into short flags, "--filterx" does not match "--filter" by prefix, and an
  // empty value is rejected in both the separate and the "=" form.
  const Case cases[] = {
      {{"--json", "build"}, "--json lists the scripts and takes no script name"},
      {{"--", "build"}, "run requires a script name before --"},
      {{"-rf", "build"}, "unknown run option \"-rf\""},
      {{"-h", "build"}, "unknown run option \"-h\""},
      {{"--filter"}, "--filter requires a value"},
      {{"--cwd"}, "--cwd requires a value"},
      {{"--cwd", "", "build"}, "--cwd requires a non-empty value"},
      {{"--filter", "", "build"}, "--filter requires a non-empty value"},
      {{"--filter=", "build"}, "--filter requires a non-empty value"},
      {{"--cwd=", "build"}, "--cwd requires a non-empty value"},
      {{"--filterx", "build"}, "unknown run option \"--filterx\""},
  };
  for (const Case& c : cases) {
    auto got = parseRunArguments(c.args);
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(c.args);
    auto* usage = As<usageError>(got.error());
    ASSERT_NE(usage, nullptr) << got.error().Message();
    EXPECT_EQ(usage->message, c.message);
  }
}

TEST(ParseExecArguments, NameAndArgumentsOrUsageErrors) {
  struct Case {
    Args args;
    std::string name;
    Args extra;
    std::string message;  // empty: parses
  };
  // Arguments after the executable name are kept verbatim, including "--". A leading "--" ends the
  // options, so "-weird" becomes the name. Anything that looks like a path, including "..", is
  // refused.
  const Case cases[] = {
      {{"tsc", "--noEmit", "--", "x"}, "tsc", {"--noEmit", "--", "x"}, ""},
      {{"", "--", "-weird", "-v"}, "-weird", {"-v"}, ""},
      {{}, "", {}, "exec requires an executable name"},
      {{"--"}, "", {}, "exec requires an executable name"},
      {{"-c", "tsc"}, "", {}, "unknown exec option \"-c\""},
      {{"./bin/tool"}, "", {}, "exec takes the name of an executable, not a path: \"./bin/tool\""},
      {{".."}, "", {}, "exec takes the name of an executable, not a path: \"..\""},
  };
  for (const Case& c : cases) {
    auto got = parseExecArguments(c.args);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.args) << ": " << got.error().Message();
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->args, c.extra);
      continue;
    }
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(c.args);
    auto* usage = As<usageError>(got.error());
    ASSERT_NE(usage, nullptr) << got.error().Message();
    EXPECT_EQ(usage->message, c.message);
  }
}

}  // namespace
}  // namespace zelk::cli
