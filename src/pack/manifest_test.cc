/*
 * Tests the packed manifest, publishConfig reading and sorted object marshalling. The packed
 * helper repeats the packing sequence: parse at the fixed path /p/package.json, then
 * readPublishConfig, then packedManifest with its Raw members. It turns any error into a string
 * starting with error:, so each case compares a single string. Workspace cases build a temporary
 * tree and discover a project from it first.
 */
#include "pack/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/test_tree.h"

namespace zelk::pack {
namespace {

using platform::testing::Tree;

// Records a test failure and returns null when parsing fails; the fixed path reappears in expected
// error messages.
manifest::ManifestPtr parse(std::string_view text) {
  auto m = manifest::Parse("/p/package.json", text);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : nullptr;
}

// An empty result means the manifest did not parse.
std::string packed(std::string_view text, const workspace::Project* project = nullptr) {
  manifest::ManifestPtr m = parse(text);
  if (!m) return "";
  auto config = readPublishConfig(*m);
  if (!config.ok()) return "error: " + config.error().Message();
  auto out = packedManifest(*m, project, config->Raw);
  return out.ok() ? *out : "error: " + out.error().Message();
}

// The refusals follow packedManifest's order. Private wins even without a version. The scoped name
// with an extra slash fails validation. A missing version is checked last.
TEST(PackedManifest, RefusesWhatMustNotBePublished) {
  EXPECT_EQ(packed(R"({"name":"@org/tools/cli","private":true})"),
            "error: package \"@org/tools/cli\" is private and cannot be packed");
  EXPECT_THAT(packed(R"({"name":"@org/tools/cli","version":"1.0.0"})"),
              ::testing::StartsWith("error: package name \"@org/tools/cli\" is not publishable: "));
  EXPECT_EQ(packed(R"({"name":"p"})"), "error: package \"p\" has no version");
}

TEST(PackedManifest, AppliesPublishConfigAndSortsMembers) {
  // publishConfig.main replaces main, and access stays only inside publishConfig. Zed sorts before
  // main because upper-case letters come first in byte order. The nested object keeps b before a,
  // since only top-level members are sorted.
  EXPECT_EQ(packed(R"({"version":"1.0.0","name":"p","main":"src/index.js","Zed":1,
                      "publishConfig":{"main":"dist/index.js","directory":"dist","access":"public"},
                      "nested":{"b":1,"a":[]}})"),
            "{\n"
            "  \"Zed\": 1,\n"
            "  \"main\": \"dist/index.js\",\n"
            "  \"name\": \"p\",\n"
            "  \"nested\": {\n"
            "    \"b\": 1,\n"
            "    \"a\": []\n"
            "  },\n"
            "  \"publishConfig\": {\n"
            "    \"access\": \"public\",\n"
            "    \"main\": \"dist/index.js\"\n"
            "  },\n"
            "  \"version\": \"1.0.0\"\n"
            "}\n");
  // A publishConfig holding only directory stays as an empty object rather than vanishing.
  EXPECT_EQ(packed(R"({"name":"p","version":"1.0.0","publishConfig":{"directory":"dist"}})"),
            "{\n  \"name\": \"p\",\n  \"publishConfig\": {},\n  \"version\": \"1.0.0\"\n}\n");
}

TEST(ReadPublishConfig, Directory) {
  struct row {
    std::string value, want;
  };
  const std::vector<row> rows = {
      {R"("./dist")", "dist"},
      {R"(".")", "."},
      {R"("../x")", "error: /p/package.json: field \"publishConfig.directory\" escapes the package directory"},
      {R"("a/../../x")", "error: /p/package.json: field \"publishConfig.directory\" escapes the package directory"},
      {R"("/abs")", "error: /p/package.json: field \"publishConfig.directory\" must be relative"},
      {R"("")", "error: /p/package.json: field \"publishConfig.directory\" must be a non-empty string"},
  };
  for (const row& r : rows) {
    // No version is given, since readPublishConfig does not require one.
    manifest::ManifestPtr m = parse(R"({"name":"p","publishConfig":{"directory":)" + r.value + "}}");
    auto config = readPublishConfig(*m);
    EXPECT_EQ(config.ok() ? config->Directory : "error: " + config.error().Message(), r.want) << r.value;
  }
  auto notObject = readPublishConfig(*parse(R"({"name":"p","publishConfig":null})"));
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().Message(), "/p/package.json: field \"publishConfig\" must be an object");
}

TEST(PackedManifest, RewritesWorkspaceDependencies) {
  Tree t;
  t.write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*"]})");
  t.write("packages/lib/package.json", R"({"name":"lib","version":"1.4.0"})");
  t.write("packages/secret/package.json", R"({"name":"secret","version":"1.0.0","private":true})");
  t.write("packages/app/package.json", R"({"name":"app","version":"1.0.0"})");
  auto project = workspace::Discover(t.root());
  ASSERT_TRUE(project.ok()) << project.error().Message();

  // zed is not a workspace dependency and keeps its range, while lib resolves against its local
  // 1.4.0.
  EXPECT_EQ(packed(R"({"name":"app","version":"1.0.0","dependencies":{"zed":"^1.0.0","lib":"workspace:^"}})",
                   &*project),
            "{\n  \"dependencies\": {\n    \"lib\": \"^1.4.0\",\n    \"zed\": \"^1.0.0\"\n  },\n"
            "  \"name\": \"app\",\n  \"version\": \"1.0.0\"\n}\n");
  struct row {
    std::string wanted, want;
  };
  // Against lib at 1.4.0, * pins the version, ~ and ^ prefix it, and an explicit range is
  // published as written once it includes 1.4.0.
  const std::vector<row> rows = {
      {"workspace:*", "\"lib\": \"1.4.0\""},
      {"workspace:~", "\"lib\": \"~1.4.0\""},
      {"workspace:^1.0.0", "\"lib\": \"^1.0.0\""},
      {"workspace:^2.0.0", "error: dependencies.lib range \"workspace:^2.0.0\" does not include local version 1.4.0"},
  };
  for (const row& r : rows) {
    std::string out = packed(R"({"name":"app","version":"1.0.0","dependencies":{"lib":")" + r.wanted + "\"}}", &*project);
    EXPECT_THAT(out, ::testing::HasSubstr(r.want)) << r.wanted;
  }
  // Without a project, no workspace package can be found.
  EXPECT_EQ(packed(R"({"name":"app","version":"1.0.0","dependencies":{"lib":"workspace:*"}})"),
            "error: dependencies.lib references missing workspace package \"lib\"");
  // secret is private: it is refused in peerDependencies but accepted in devDependencies, where it
  // resolves to 1.0.0.
  EXPECT_EQ(packed(R"({"name":"app","version":"1.0.0","peerDependencies":{"secret":"workspace:*"}})", &*project),
            "error: peerDependencies.secret references private workspace package \"secret\"");
  EXPECT_THAT(packed(R"({"name":"app","version":"1.0.0","devDependencies":{"secret":"workspace:*"}})", &*project),
              ::testing::HasSubstr("\"secret\": \"1.0.0\""));
  // overrides is not a dependency field, so its workspace: value survives rewriting and is caught
  // by the final scan with its full location.
  EXPECT_EQ(packed(R"({"name":"app","version":"1.0.0","overrides":{"x":[{"name":"workspace:*"}]}})", &*project),
            "error: packed manifest still contains workspace protocol at overrides.x[0].name");
}

// A packed manifest carries the catalog's value in place of "catalog:".
TEST(PackedManifest, RewritesCatalogDependencies) {
  Tree t;
  t.write("package.json", R"({"name":"root","private":true})");
  // The default catalog maps zed to ^1.2.0 and the catalog named old maps it to ~0.9.0; a bare
  // catalog: reads the default.
  t.write("pnpm-workspace.yaml", "packages: ['packages/*']\ncatalog:\n  zed: ^1.2.0\ncatalogs:\n  old:\n    zed: ~0.9.0\n");
  t.write("packages/app/package.json", R"({"name":"app","version":"1.0.0"})");
  auto project = workspace::Discover(t.root());
  ASSERT_TRUE(project.ok()) << project.error().Message();
  EXPECT_THAT(packed(R"({"name":"app","version":"1.0.0","dependencies":{"zed":"catalog:"}})", &*project),
              ::testing::HasSubstr("\"zed\": \"^1.2.0\""));
  EXPECT_THAT(packed(R"({"name":"app","version":"1.0.0","devDependencies":{"zed":"catalog:old"}})", &*project),
              ::testing::HasSubstr("\"zed\": \"~0.9.0\""));
  EXPECT_EQ(packed(R"({"name":"app","version":"1.0.0","dependencies":{"zed":"catalog:new"}})", &*project),
            "error: /p/package.json: dependencies.zed: there is no catalog \"new\"");
}

TEST(MarshalSortedObject, EscapesNamesAndRejectsInvalidValues) {
  auto out = marshalSortedObject({{"b", " 1 "}, {"<a>", "\"x\""}});
  ASSERT_TRUE(out.ok());
  // <a> sorts before b because < precedes lower-case letters in byte order. The value " 1 " loses
  // its spaces, and the name's angle brackets are escaped.
  EXPECT_EQ(*out, R"({"\u003ca\u003e":"x","b":1})");
  auto bad = marshalSortedObject({{"a", "{"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "field \"a\" contains invalid JSON");
}

}  // namespace
}  // namespace zelk::pack
