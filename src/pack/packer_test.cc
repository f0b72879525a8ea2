/*
 * Tests drive NewPacker(...).Pack through the pack helper against temporary trees. recordingRunner
 * stands in for the lifecycle scripts, so a test can see which events were asked for, in which
 * directory, and change the tree through hook while they run. The tests check four things: the
 * archive bytes do not depend on write order, permissions, timestamps or owners on disk; dry runs
 * write nothing; preflight checks fail before any script runs; and workspace selection, manifest
 * re-reading and publish directories behave as expected. The last test fixes the exact text of the
 * JSON pack report.
 */
#include "pack/packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/archive.h"
#include "platform/test_tree.h"

namespace zelk::pack {
namespace {

using platform::testing::Tree;

// Records the scripts the packer asks for.
class recordingRunner final : public LifecycleRunner {
 public:
  // One entry per event is recorded as "<base of dir>:<operation>:<event>" before hook is
  // consulted, so calls lists the events even when hook returns a failure.
  Status RunLifecycleEvents(const Context&, const std::string& dir, const std::string&, const std::string& operation,
                            const std::vector<std::string>& events) const override {
    for (const std::string& e : events) calls.push_back(platform::Base(dir) + ":" + operation + ":" + e);
    if (hook) return hook(dir, events);
    return Ok();
  }
  // Mutable because the overridden RunLifecycleEvents is const.
  mutable std::vector<std::string> calls;
  // Optional; when set, its Status becomes the result of the whole RunLifecycleEvents call.
  std::function<Status(const std::string&, const std::vector<std::string>&)> hook;
};

// With the default null runner, the packer runs no script.
Result<std::vector<Artifact>> pack(const Options& o, const LifecycleRunner* r = nullptr) {
  return NewPacker(r).Pack(Context(), o);
}

// Gives an empty text on success, so EXPECT_EQ can compare error messages directly and a failed
// check can stream them.
std::string errorOf(const Result<std::vector<Artifact>>& r) { return r.ok() ? "" : r.error().Message(); }

void writeWorkspace(const Tree& t) {
  t.write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*"]})");
  t.write("packages/a/package.json", R"({"name":"a","version":"1.0.0","dependencies":{"@scope/c":"workspace:^"}})");
  t.write("packages/a/index.js", "a");
  t.write("packages/b/package.json", R"({"name":"b","version":"2.0.0"})");
  t.write("packages/b/index.js", "b");
  t.write("packages/c/package.json", R"({"name":"@scope/c","version":"3.0.0"})");
  t.write("packages/c/index.js", "c");
}

// The same package is built twice. The second build uses reversed write order, another umask,
// explicit modes, a fixed timestamp and, where allowed, another owner. Equal integrity means none
// of these reach the archive bytes.
TEST(Packer, SameBytesWhateverTheDisk) {
  auto build = [](bool shuffled) {
    Tree t;
    // The umask differs between the builds so that files created here get different permission
    // bits; it is restored once the files exist.
    mode_t old = ::umask(shuffled ? 077 : 022);
    std::vector<std::pair<std::string, std::string>> files = {
        {"package.json", R"({"name":"p","version":"1.0.0","bin":"cli.js"})"},
        {"cli.js", "#!/usr/bin/env node\n"},
        {"lib/a.js", "a"},
        {"lib/b.js", "b"},
        {"README.md", "# p\n"}};
    // Reversed creation order, so any order a directory listing might follow differs from the
    // first build.
    if (shuffled) std::reverse(files.begin(), files.end());
    for (const auto& [p, c] : files) t.write(p, c);
    ::umask(old);
    if (shuffled) {
      // lib/a.js drops its group and other read bits, and cli.js (the bin) loses its execute bits;
      // the archive must still come out the same.
      EXPECT_EQ(::chmod(t.path("lib/a.js").c_str(), 0600), 0);
      EXPECT_EQ(::chmod(t.path("cli.js").c_str(), 0644), 0);
      // Both the access and modification times become 12345 seconds.
      struct timespec times[2] = {{12345, 0}, {12345, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, t.path("lib/b.js").c_str(), times, 0), 0);
      // Another owner, where the test may give one away.
      (void)::chown(t.path("cli.js").c_str(), 1234, 1234);
      (void)::chown(t.path("README.md").c_str(), 1234, 1234);
    }
    Options o;
    o.Dir = t.root();
    o.DryRun = true;
    auto r = pack(o);
    EXPECT_TRUE(r.ok()) << errorOf(r);
    return r.ok() ? (*r)[0].Integrity : std::string();
  };
  std::string first = build(false);
  EXPECT_FALSE(first.empty());
  // first was checked to be non-empty, so two failed builds cannot compare equal here.
  EXPECT_EQ(build(true), first);
}

TEST(Packer, DryRunWritesNothingAndRunsEveryScript) {
  Tree t;
  t.write("pkg/package.json", R"({"name":"p","version":"1.0.0"})");
  recordingRunner runner;
  Options o;
  o.Dir = t.path("pkg");
  o.Destination = "out";
  o.InvocationDir = t.root();
  o.DryRun = true;
  auto r = pack(o, &runner);
  ASSERT_TRUE(r.ok()) << errorOf(r);
  ASSERT_EQ(r->size(), 1u);
  // A dry run leaves Path empty and never creates the destination directory.
  EXPECT_EQ((*r)[0].Path, "");
  EXPECT_FALSE(platform::Stat(t.path("out")).ok());
  // All three events run in this order even on a dry run, each tagged with the package directory's
  // base name "pkg" and the operation "pack".
  EXPECT_THAT(runner.calls, ::testing::ElementsAre("pkg:pack:prepack", "pkg:pack:prepare", "pkg:pack:postpack"));

  // The same runner is reused; its further calls are not checked.
  o.DryRun = false;
  r = pack(o, &runner);
  ASSERT_TRUE(r.ok()) << errorOf(r);
  // A relative destination is taken from the invocation directory.
  EXPECT_EQ((*r)[0].Path, t.path("out/p-1.0.0.tgz"));
  auto bytes = platform::ReadFile((*r)[0].Path);
  ASSERT_TRUE(bytes.ok());
  // Integrity and Size describe exactly the bytes written to disk.
  EXPECT_EQ(checksums(*bytes).integrity, (*r)[0].Integrity);
  EXPECT_EQ((*r)[0].Size, static_cast<int64_t>(bytes->size()));
}

TEST(Packer, PreflightStopsBeforeAnythingRuns) {
  Tree t;
  writeWorkspace(t);
  // "scope-c" 3.0.0 clashes with "@scope/c" 3.0.0 on the filename scope-c-3.0.0.tgz; the run is
  // refused before any runner call and before out exists.
  t.write("packages/d/package.json", R"({"name":"scope-c","version":"3.0.0"})");
  recordingRunner runner;
  Options o;
  o.Dir = t.root();
  o.Recursive = true;
  o.Destination = t.path("out");
  EXPECT_EQ(errorOf(pack(o, &runner)),
            "packages \"@scope/c\" and \"scope-c\" produce the same artifact filename scope-c-3.0.0.tgz");
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(platform::Stat(t.path("out")).ok());

  // Without Recursive or filters, starting at the root selects the private root itself, which is
  // refused.
  Options root;
  root.Dir = t.root();
  EXPECT_EQ(errorOf(pack(root, &runner)), "package \"root\" is private and cannot be packed");
}

TEST(Packer, SelectsByFilterInPathOrder) {
  Tree t;
  writeWorkspace(t);
  Options o;
  o.Dir = t.path("packages/a");
  o.DryRun = true;
  // Starting from packages/a finds the workspace. c is matched by both its name and the brace
  // glob, yet each package appears once, in path order (a before c) rather than filter order.
  o.Filters = {"@scope/c", "packages/{a,c}"};
  auto r = pack(o);
  ASSERT_TRUE(r.ok()) << errorOf(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "a");
  EXPECT_EQ((*r)[1].Name, "@scope/c");
  EXPECT_THAT((*r)[0].Manifest, ::testing::HasSubstr("\"@scope/c\": \"^3.0.0\""));

  // A filter that matches nothing is an error, not an empty result.
  o.Filters = {"nothing"};
  EXPECT_EQ(errorOf(pack(o)), "filter \"nothing\" matched no workspace packages");
  o.Filters = {"a}b"};
  EXPECT_EQ(errorOf(pack(o)), "invalid filter \"a}b\": unmatched closing brace");

  // Outside a workspace, Recursive cannot be satisfied.
  Tree single;
  single.write("package.json", R"({"name":"p","version":"1.0.0"})");
  Options rec;
  rec.Dir = single.root();
  rec.Recursive = true;
  EXPECT_EQ(errorOf(pack(rec)), "recursive or filtered packing requires a workspace root");
}

TEST(Packer, LocatesTheMemberAndRefusesStrangers) {
  Tree t;
  writeWorkspace(t);
  t.write("packages/b/src/deep/x.js", "");
  t.write("tools/package.json", R"({"name":"tools","version":"1.0.0"})");
  Options o;
  o.Dir = t.path("packages/b/src/deep");
  o.DryRun = true;
  auto r = pack(o);
  ASSERT_TRUE(r.ok()) << errorOf(r);
  EXPECT_EQ((*r)[0].Name, "b");
  o.Dir = t.path("tools");
  EXPECT_EQ(errorOf(pack(o)), t.path("tools") + " is not a package in workspace " + t.root());
  o.Dir = t.path("missing");
  EXPECT_THAT(errorOf(pack(o)), ::testing::StartsWith("read package directory " + t.path("missing") + ": "));
}

TEST(Packer, ManifestIsReadAgainAfterPrepack) {
  Tree t;
  t.write("package.json", R"({"name":"p","version":"1.0.0","scripts":{"prepack":"x"}})");
  recordingRunner runner;
  // Rewrites package.json during prepack, so version 1.1.0 must come from a second reading of the
  // manifest.
  runner.hook = [&](const std::string& dir, const std::vector<std::string>& events) -> Status {
    if (events[0] == "prepack") t.write("package.json", R"({"name":"p","version":"1.1.0"})");
    (void)dir;
    return Ok();
  };
  Options o;
  o.Dir = t.root();
  o.DryRun = true;
  auto r = pack(o, &runner);
  ASSERT_TRUE(r.ok()) << errorOf(r);
  EXPECT_EQ((*r)[0].Version, "1.1.0");
  EXPECT_EQ((*r)[0].Filename, "p-1.1.0.tgz");
}

TEST(Packer, PublishDirectory) {
  Tree t;
  // With publishConfig.directory, the files come from dist (index.js) while LICENSE and
  // package.json still appear, listed sorted by path.
  t.write("package.json", R"({"name":"p","version":"1.0.0","publishConfig":{"directory":"dist"}})");
  t.write("LICENSE", "mine");
  t.write("dist/index.js", "");
  Options o;
  o.Dir = t.root();
  o.DryRun = true;
  auto r = pack(o);
  ASSERT_TRUE(r.ok()) << errorOf(r);
  std::vector<std::string> paths;
  for (const File& f : (*r)[0].Files) paths.push_back(f.Path);
  EXPECT_THAT(paths, ::testing::ElementsAre("LICENSE", "index.js", "package.json"));

  // dist is replaced by a symbolic link to real, which is refused. A directory below it (dist/sub)
  // reaches through the link and gets its own message.
  ASSERT_TRUE(platform::RemoveAll(t.path("dist")).ok());
  t.write("real/index.js", "");
  ASSERT_TRUE(platform::Symlink("real", t.path("dist")).ok());
  EXPECT_EQ(errorOf(pack(o)), "publish directory " + t.path("dist") + " must not be a symbolic link");
  t.write("package.json", R"({"name":"p","version":"1.0.0","publishConfig":{"directory":"dist/sub"}})");
  t.write("real/sub/index.js", "");
  EXPECT_EQ(errorOf(pack(o)), "publish directory " + t.path("dist/sub") + " must not traverse symbolic links");
}

TEST(ArtifactsJSON, OmitsAnEmptyPath) {
  Artifact r;
  r.Name = "p";
  r.Version = "1.0.0";
  r.Filename = "p-1.0.0.tgz";
  r.Files = {{"a<b", 3, 420}};
  r.Manifest = "{\"name\": \"p\"}";
  auto text = ArtifactsJSON({r});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[\n  {\n    \"name\": \"p\",\n    \"version\": \"1.0.0\",\n    \"filename\": \"p-1.0.0.tgz\",\n"
            "    \"size\": 0,\n    \"unpackedSize\": 0,\n    \"shasum\": \"\",\n    \"integrity\": \"\",\n"
            "    \"files\": [\n      {\n        \"path\": \"a\\u003cb\",\n        \"size\": 3,\n"
            "        \"mode\": 420\n      }\n    ],\n    \"manifest\": {\n      \"name\": \"p\"\n    }\n  }\n]\n");
  // No artifacts still give a complete array line.
  EXPECT_EQ(*ArtifactsJSON({}), "[]\n");
}

}  // namespace
}  // namespace zelk::pack
