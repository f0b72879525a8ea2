/*
 * Tests for the publish command's helpers. The confirmation and one-time-password prompts read
 * through a promptReader over in-memory text, and their prompt text is checked on a StringWriter.
 * A reader that sleeps shows that cancelling the Context ends a pending prompt. environmentValue,
 * writeJSONFile and parsePublishArguments are checked on fixed sample inputs.
 */
#include "cli/internal/publish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::cli {
namespace {

// promptReader is given only a raw pointer, so each StringReader is parked in a static vector that
// lives for the whole test run; keep receives that same pointer.
std::shared_ptr<promptReader> input(const std::string& text, StringReader*& keep) {
  static std::vector<std::unique_ptr<StringReader>> readers;
  readers.push_back(std::make_unique<StringReader>(text));
  keep = readers.back().get();
  return std::make_shared<promptReader>(keep);
}

TEST(PublishPrompts, ConfirmationAcceptsOnlyYes) {
  struct answer {
    std::string typed;
    bool yes;
  };
  // Surrounding spaces are ignored, "y", "Y" and "yes" accept, and a final line without a newline
  // still counts as an answer; an empty line or any other word declines.
  for (const answer& a : std::vector<answer>{{"y\n", true},
                                             {"Y\n", true},
                                             {"yes\n", true},
                                             {"  y \n", true},
                                             {"y", true},
                                             {"yep\n", false},
                                             {"\n", false},
                                             {"n\n", false}}) {
    StringReader* in = nullptr;
    StringWriter out;
    auto yes = promptConfirmation(Context(), input(a.typed, in), out);
    ASSERT_TRUE(yes.ok()) << a.typed;
    EXPECT_EQ(*yes, a.yes) << a.typed;
    // The prompt is written once per call, whatever the answer turns out to be.
    EXPECT_EQ(out.str(), "Publish this plan? [y/N] ");
  }
  StringReader* in = nullptr;
  StringWriter out;
  // Input with nothing at all is an error ("EOF") rather than a refusal, unlike an empty line,
  // which declines.
  auto closed = promptConfirmation(Context(), input("", in), out);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "EOF");
}

TEST(PublishPrompts, OneTimePasswordsAreTrimmedAndNeverEmpty) {
  StringReader* in = nullptr;
  StringWriter out;
  // One reader serves both calls: the first consumes " 123456 \n" and gets it trimmed, and the
  // second gets the blank line "\n" and must fail instead of returning an empty password.
  auto reader = input(" 123456 \n\n", in);
  EXPECT_EQ(*promptOTP(Context(), reader, out, "@s/a"), "123456");
  EXPECT_EQ(out.str(), "One-time password for @s/a: ");
  EXPECT_EQ(promptOTP(Context(), reader, out, "@s/a").error().Message(), "one-time password is empty");
}

// A reader that never answers, as a terminal nobody types into.
class silentReader final : public Reader {
 public:
  // Blocks for an hour and then reports zero bytes; the test only passes if the prompt returns on
  // cancellation long before this.
  Result<size_t> Read(char*, size_t) override {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return size_t{0};
  }
};

TEST(PublishPrompts, CancellationEndsAPromptAtOnce) {
  static silentReader silent;  // the abandoned read outlives the test
  Context ctx = Context::WithCancel(Context());
  // The thread gets its own copy of ctx and cancels it after 50 ms, while the main thread is
  // blocked inside promptConfirmation; it is joined before the asserts run.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  StringWriter out;
  auto yes = promptConfirmation(ctx, std::make_shared<promptReader>(&silent), out);
  canceller.join();
  ASSERT_FALSE(yes.ok());
  EXPECT_TRUE(Is(yes.error(), Canceled()));
}

TEST(PublishPrompts, TheLastDefinitionOfAVariableWins) {
  // With duplicate entries the later one wins; the second check shows the name must match in full,
  // because a longer name sharing the prefix yields "".
  EXPECT_EQ(environmentValue({"NPM_CONFIG_OTP=1", "A=b", "NPM_CONFIG_OTP=2"}, "NPM_CONFIG_OTP"), "2");
  EXPECT_EQ(environmentValue({"NPM_CONFIG_OTPX=1"}, "NPM_CONFIG_OTP"), "");
}

TEST(PublishSummary, ReplacesTheFileWithSortedKeys) {
  auto dir = platform::TempDir::Make("", "zelk-summary-test-*");
  ASSERT_TRUE(dir.ok());
  std::string path = platform::Join(dir->Path(), "out/result.json");
  // The temporary directory starts empty, so the "out" directory exists only through
  // writeJSONFile. The second write must fully replace the first, with keys sorted, two-space
  // indentation and a trailing newline.
  ASSERT_TRUE(writeJSONFile(path, R"({"b":1,"a":{"d":[true],"c":"<&>"}})").ok());
  ASSERT_TRUE(writeJSONFile(path, R"({"z":1,"y":2})").ok());
  EXPECT_EQ(*platform::ReadFile(path), "{\n  \"y\": 2,\n  \"z\": 1\n}\n");
  EXPECT_EQ(platform::Stat(path)->Mode, 0644u);
  // Exactly one entry in the directory means the replacement leaves no temporary file behind.
  EXPECT_EQ(platform::ReadDir(platform::Dir(path))->size(), 1u);
}

TEST(PublishArguments, ReadsEveryOption) {
  // --filter is given in both the separate and the "=" form. The empty argument after --json is
  // skipped, so "dir" becomes the start directory.
  auto parsed = parsePublishArguments({"-r", "--filter", "a", "--filter=b", "--tag=next", "--dry-run", "-y",
                                       "--allow-dirty", "--allow-branch", "--no-git-checks", "--summary", "s.json",
                                       "--json", "", "dir"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const publish::Options& o = parsed->options;
  // --no-git-checks sets IgnoreGitChecks, and giving --tag at all sets TagExplicit as well as Tag.
  EXPECT_TRUE(o.Recursive && o.DryRun && o.AllowDirty && o.AllowBranch && o.IgnoreGitChecks && o.TagExplicit);
  EXPECT_EQ(o.Filters, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.Tag, "next");
  EXPECT_EQ(o.StartDir, "dir");
  EXPECT_TRUE(parsed->yes && parsed->json);
  EXPECT_EQ(parsed->summary, "s.json");
}

}  // namespace
}  // namespace zelk::cli
