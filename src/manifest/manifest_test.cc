/*
 * Exercises Parse, Read and ReadInstalled on in-memory JSON and on files in a temporary directory.
 * It checks every interpreted member, the fields and message text of FieldError, the fixed order
 * that decides which failure is reported first, and the document errors that are not FieldErrors.
 * The AllowScripts tests build manifests through mustParse and query ScriptsAllowed and
 * ScriptsConfined. They cover ranges, false entries that override true ones, keys that name a
 * source, and sandbox entries.
 */
#include "manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A failure is recorded as a test failure showing the message, and nullptr is returned, so every
// caller asserts the pointer before using it.
ManifestPtr mustParse(std::string_view text) {
  Result<ManifestPtr> m = Parse("pkg/package.json", text);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : nullptr;
}

TEST(Parse, EmptyObjectGivesEmptyManifest) {
  // Surrounding whitespace is valid JSON and Source keeps it byte for byte.
  ManifestPtr m = mustParse(" {} ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Path, "pkg/package.json");
  EXPECT_EQ(m->Source, " {} ");
  EXPECT_EQ(m->Name, "");
  EXPECT_FALSE(m->Version.has_value());
  EXPECT_FALSE(m->Private);
  EXPECT_TRUE(m->Workspaces.empty());
  // Four entries even though no dependency member is written, because run creates each field's
  // map.
  ASSERT_EQ(m->Dependencies.size(), 4u);
  for (const DependencyField& field : DependencyFields) EXPECT_TRUE(m->DependenciesOf(field).empty()) << field;
  EXPECT_TRUE(m->PeerDependenciesMeta.empty());
  EXPECT_TRUE(m->Scripts.empty());
  EXPECT_TRUE(m->AllowScripts.empty());
  EXPECT_TRUE(m->Raw.empty());
}

// One mark is skipped for parsing: Name and Raw never see it, but Source still starts with it.
TEST(Parse, SkipsOneByteOrderMarkAtTheStart) {
  const std::string bom = "\xEF\xBB\xBF";
  ManifestPtr m = mustParse(bom + R"({"name": "a", "version": "1.0.0"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "a");
  EXPECT_EQ(m->Source.substr(0, 3), bom);  // the file's bytes, as read
  EXPECT_EQ(m->Raw.at("name"), R"("a")");

  struct {
    std::string text;
    std::string message;
  } rejected[] = {
      {bom + bom + "{}", "pkg/package.json: invalid JSON: invalid character 'ï' looking for beginning of value"},
      {" " + bom + "{}", "pkg/package.json: invalid JSON: invalid character 'ï' looking for beginning of value"},
      {bom, "pkg/package.json: invalid JSON: unexpected end of JSON input"},
      {"\xEF\xBB{}", "pkg/package.json: invalid JSON: invalid character 'ï' looking for beginning of value"},
  };
  // A second mark, one after a space, a mark with nothing after it, and only the first two of its
  // bytes all reach the JSON parser and fail. The mark is removed once and only at byte 0.
  for (const auto& c : rejected) {
    Result<ManifestPtr> bad = Parse("pkg/package.json", c.text);
    ASSERT_FALSE(bad.ok()) << c.text;
    EXPECT_EQ(bad.error().Message(), c.message);
  }
}

TEST(Parse, DependencyFieldsHaveTheirFixedOrder) {
  // Other code walks dependency members in this order, so it is pinned here.
  EXPECT_THAT(DependencyFields,
              ElementsAre("dependencies", "devDependencies", "optionalDependencies", "peerDependencies"));
}

TEST(Parse, ReadsEveryInterpretedMember) {
  // "@org/tools/cli" passes the hierarchical workspace-name rule. peerDependenciesMeta's "other":
  // 1 is not judged, and the empty script "" is kept as a script.
  ManifestPtr m = mustParse(R"({
    "name": "@org/tools/cli",
    "version": "1.2.3-rc.1+build",
    "private": true,
    "workspaces": ["packages/*", "apps/**"],
    "dependencies": {"lodash": "^4.17.0", "alias": "npm:@scope/pkg@^2"},
    "devDependencies": {"local": "workspace:^"},
    "optionalDependencies": {},
    "peerDependencies": {"react": ">=17"},
    "peerDependenciesMeta": {"react": {"optional": true, "other": 1}, "vue": {}},
    "scripts": {"build": "tsc -p .", "test": ""},
    "allowScripts": {"esbuild": true, "@scope/bad": false},
    "zelk": {"hoist": false, "publicHoistPattern": [], "nodeLinker": "hoisted"}
  })");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "@org/tools/cli");
  ASSERT_TRUE(m->Version.has_value());
  EXPECT_EQ(m->Version->String(), "1.2.3-rc.1+build");
  EXPECT_TRUE(m->Private);
  EXPECT_THAT(m->Workspaces, ElementsAre("packages/*", "apps/**"));

  const auto& deps = m->DependenciesOf(FieldDependencies);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps.at("lodash").Raw, "^4.17.0");
  EXPECT_EQ(deps.at("alias").Kind, specifier::KindAlias);
  EXPECT_EQ(deps.at("alias").AliasName, "@scope/pkg");
  EXPECT_EQ(m->DependenciesOf(FieldDevDependencies).at("local").WorkspaceMode, specifier::WorkspaceCaret);
  EXPECT_TRUE(m->DependenciesOf(FieldOptionalDependencies).empty());
  EXPECT_EQ(m->DependenciesOf(FieldPeerDependencies).at("react").Raw, ">=17");

  EXPECT_TRUE(m->PeerDependenciesMeta.at("react").Optional);
  EXPECT_FALSE(m->PeerDependenciesMeta.at("vue").Optional);
  EXPECT_THAT(m->Scripts, ElementsAre(Pair("build", "tsc -p ."), Pair("test", "")));
  // AllowScripts iterates in byte order, and '@' sorts before 'e'.
  EXPECT_THAT(m->AllowScripts, ElementsAre(Pair("@scope/bad", false), Pair("esbuild", true)));
  EXPECT_EQ(m->Hoist, std::optional<bool>(false));
  EXPECT_FALSE(m->HoistPattern);  // absent: .npmrc or the default decides
  // A present empty array is an engaged, empty optional, unlike the absent HoistPattern.
  EXPECT_EQ(m->PublicHoistPattern, std::vector<std::string>{});
  EXPECT_EQ(m->NodeLinker, std::optional<std::string>("hoisted"));
}

TEST(Parse, PackageExtensionsFromBothMembers) {
  // Key "a@1" is written by both members. Only its zelk extension survives, so pnpm's dependency x
  // is gone, while "b", written by pnpm alone, is kept. pnpm's "overrides" is never read.
  ManifestPtr m = mustParse(R"({
    "pnpm": {"packageExtensions": {"a@1": {"dependencies": {"x": "^1"}}, "b": {"peerDependencies": {"r": "*"}}},
             "overrides": "not ours"},
    "zelk": {"packageExtensions": {"a@1": {"optionalDependencies": {"y": "2"},
                                           "peerDependenciesMeta": {"r": {"optional": true}}}}}
  })");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->PackageExtensions.size(), 2u);
  // A key both write is the zelk member's, whole.
  const PackageExtension& a = m->PackageExtensions.at("a@1");
  EXPECT_TRUE(a.Dependencies.empty());
  EXPECT_THAT(a.OptionalDependencies, ElementsAre(Pair("y", "2")));
  EXPECT_TRUE(a.PeerDependenciesMeta.at("r").Optional);
  EXPECT_THAT(m->PackageExtensions.at("b").PeerDependencies, ElementsAre(Pair("r", "*")));
  // pnpm's settings of another shape are not judged.
  EXPECT_TRUE(mustParse(R"({"pnpm": ["x"]})"));
}

// Any string names some dependency source: the manifest reads, and the
// values zelk does not install are kept as written for install to refuse.
TEST(Parse, EveryDependencyValueReads) {
  // Every string is accepted: "catalog:" and "" become Unsupported with their text kept, while the
  // others get their specifier kinds.
  ManifestPtr m = mustParse(R"({
    "dependencies": {"eslint": "file:.", "io": "github:socketio/socket.io#main", "vue": "catalog:", "x": ""},
    "devDependencies": {"mocha": "./test/fixtures/mocha", "next": " latest "},
    "optionalDependencies": {"t": "https://host/t.tgz"},
    "peerDependencies": {"eslint-plugin-n": "^15.0.0 || ^16.0.0 "}
  })");
  ASSERT_TRUE(m);
  const auto& deps = m->DependenciesOf(FieldDependencies);
  for (const auto& [name, raw] :
       std::vector<std::pair<std::string, std::string>>{{"vue", "catalog:"}, {"x", ""}}) {
    EXPECT_EQ(deps.at(name).Kind, specifier::KindUnsupported) << name;
    EXPECT_EQ(deps.at(name).Raw, raw);
  }
  EXPECT_EQ(deps.at("eslint").Kind, specifier::KindDirectory);
  EXPECT_EQ(deps.at("io").Kind, specifier::KindGit);
  EXPECT_EQ(m->DependenciesOf(FieldDevDependencies).at("mocha").Kind, specifier::KindDirectory);
  EXPECT_EQ(m->DependenciesOf(FieldOptionalDependencies).at("t").Kind, specifier::KindTarballURL);
  const specifier::Specifier& tag = m->DependenciesOf(FieldDevDependencies).at("next");
  EXPECT_EQ(tag.Kind, specifier::KindTag);
  // The tag's Raw is trimmed of the surrounding spaces written in " latest ".
  EXPECT_EQ(tag.Raw, "latest");
  const specifier::Specifier& peer = m->DependenciesOf(FieldPeerDependencies).at("eslint-plugin-n");
  EXPECT_EQ(peer.Kind, specifier::KindRegistry);
  EXPECT_EQ(peer.Raw, "^15.0.0 || ^16.0.0");
}

TEST(Parse, RawKeepsEveryMemberAsWritten) {
  ManifestPtr m = mustParse(
      "{\"name\":\"first\",\"files\" : [ \"dist\",\n \"lib\" ] ,\"n\": 1.50e2,"
      "\"s\":\"caf\\u00e9\",\"x\":{\"a\" :null},\"name\":\"second\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "second");
  // Raw lists members in byte order, the repeated name collapsed to its last text, which also
  // supplies Name.
  EXPECT_THAT(m->Raw, ElementsAre(Pair("files", "[ \"dist\",\n \"lib\" ]"), Pair("n", "1.50e2"),
                                  Pair("name", "\"second\""), Pair("s", "\"caf\\u00e9\""), Pair("x", "{\"a\" :null}")));
}

TEST(Parse, MembersAreMatchedByExactName) {
  // Top-level members form a dictionary: "Name" is some other member.
  ManifestPtr m = mustParse(R"({"Name": 1, "VERSION": null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "");
  EXPECT_FALSE(m->Version.has_value());
  EXPECT_EQ(m->Raw.size(), 2u);
}

TEST(Parse, LenientRecordMembers) {
  // Lenient lookups through Find: "Packages" supplies the workspaces and "OPTIONAL" the flag,
  // while "nohoist" is ignored.
  ManifestPtr m = mustParse(R"({
    "workspaces": {"Packages": ["a"], "nohoist": ["x"]},
    "peerDependenciesMeta": {"p": {"optional": null}, "q": {"OPTIONAL": true}}
  })");
  ASSERT_TRUE(m);
  EXPECT_THAT(m->Workspaces, ElementsAre("a"));
  // A null optional reads as false instead of failing.
  EXPECT_FALSE(m->PeerDependenciesMeta.at("p").Optional);
  EXPECT_TRUE(m->PeerDependenciesMeta.at("q").Optional);
}

TEST(Parse, RepeatedEntryKeepsLastValue) {
  // The invalid "nope nope" is never parsed, because only the last value of a repeated entry
  // reaches parseDependencies.
  ManifestPtr m = mustParse(R"({"dependencies": {"a": "nope nope", "a": "^1"}, "scripts": {"t": "x", "t": "y"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DependenciesOf(FieldDependencies).at("a").Raw, "^1");
  EXPECT_EQ(m->Scripts.at("t"), "y");
}

struct fieldCase {
  const char* json;
  const char* field;
  const char* value;
  const char* cause;  // a substring of the cause's message
};

TEST(Parse, FieldErrors) {
  const fieldCase cases[] = {
      // wrong JSON types: the value as written
      {R"({"name": null})", "name", "null", "expected a string"},
      {R"({"name": [ 1,2 ]})", "name", "[ 1,2 ]", "expected a string"},
      {R"({"version": 1.0})", "version", "1.0", "expected a string"},
      {R"({"private": null})", "private", "null", "expected a boolean"},
      {R"({"private": "true"})", "private", "\"true\"", "expected a boolean"},
      {R"({"workspaces": null})", "workspaces", "null", "expected an array or an object with a packages array"},
      {R"({"workspaces": {"nohoist": []}})", "workspaces", "{\"nohoist\": []}",
       "expected an array or an object with a packages array"},
      {R"({"workspaces": ["a", 1]})", "workspaces", "[\"a\", 1]",
       "expected an array or an object with a packages array"},
      {R"({"workspaces": {"packages": "a"}})", "workspaces", "{\"packages\": \"a\"}",
       "expected an array or an object with a packages array"},
      {R"({"dependencies": null})", "dependencies", "null", "expected an object of dependency specifiers"},
      {R"({"peerDependencies": ["a"]})", "peerDependencies", "[\"a\"]",
       "expected an object of dependency specifiers"},
      {R"({"dependencies": {"a": null}})", "dependencies.a", "null", "expected a string"},
      {R"({"devDependencies": {"a": 2}})", "devDependencies.a", "2", "expected a string"},
      {R"({"peerDependenciesMeta": null})", "peerDependenciesMeta", "null", "expected an object"},
      {R"({"peerDependenciesMeta": {"r": null}})", "peerDependenciesMeta.r", "null", "expected an object"},
      {R"({"peerDependenciesMeta": {"r": {"optional": "yes"}}})", "peerDependenciesMeta.r.optional", "\"yes\"",
       "expected a boolean"},
      {R"({"scripts": "build"})", "scripts", "\"build\"", "expected an object of strings"},
      {R"({"scripts": {"b": null}})", "scripts.b", "null", "expected a string"},
      {R"({"allowScripts": []})", "allowScripts", "[]", "expected an object of booleans"},
      {R"({"allowScripts": {"esbuild": "yes"}})", "allowScripts.esbuild", "\"yes\"", "expected a boolean"},
      {R"({"allowScripts": {"esbuild": null}})", "allowScripts.esbuild", "null", "expected a boolean"},
      {R"({"zelk": {"hoist": "false"}})", "zelk.hoist", "\"false\"", "expected a boolean"},
      {R"({"zelk": {"hoistPattern": "*"}})", "zelk.hoistPattern", "\"*\"", "expected an array of strings"},
      {R"({"zelk": {"publicHoistPattern": [1]}})", "zelk.publicHoistPattern", "[1]", "expected an array of strings"},
      {R"({"zelk": {"nodeLinker": "pnp"}})", "zelk.nodeLinker", "\"pnp\"", "expected \"isolated\" or \"hoisted\""},
      {R"({"zelk": {"packageExtensions": []}})", "zelk.packageExtensions", "[]", "expected an object"},
      {R"({"zelk": {"packageExtensions": {"a@1": true}}})", "zelk.packageExtensions.a@1", "true", "expected an object"},
      {R"({"zelk": {"packageExtensions": {"a": {"dependencies": {"b": 1}}}}})",
       "zelk.packageExtensions.a.dependencies.b", "1", "expected a string"},
      {R"({"pnpm": {"packageExtensions": {"a": {"peerDependencies": []}}}})",
       "pnpm.packageExtensions.a.peerDependencies", "[]", "expected an object of dependency specifiers"},
      {R"({"zelk": {"packageExtensions": {"a": {"peerDependenciesMeta": {"b": {"optional": 1}}}}}})",
       "zelk.packageExtensions.a.peerDependenciesMeta.b.optional", "1", "expected a boolean"},

      // values of the right type that break a rule: a JSON string
      {R"({"name": "a b"})", "name", "\"a b\"", "name contains invalid character ' '"},
      {R"({"name": "<&>"})", "name", "\"\\u003c\\u0026\\u003e\"", "name contains invalid character '<'"},
      {R"({"name": "@org//cli"})", "name", "\"@org//cli\"", "hierarchical workspace name contains an empty component"},
      {R"({"version": ""})", "version", "\"\"", "version is empty"},
      {R"({"workspaces": ["a", ""]})", "workspaces[1]", "\"\"", "pattern is empty"},
      {R"({"workspaces": {"packages": [""]}})", "workspaces[0]", "\"\"", "pattern is empty"},
      {R"({"dependencies": {"a/b": 1}})", "dependencies.a/b", "\"a/b\"", "unscoped name contains a slash"},
      {R"({"peerDependenciesMeta": {"@s": {}}})", "peerDependenciesMeta.@s", "\"@s\"",
       "scoped name must be @scope/package"},
      {R"({"allowScripts": {"a:b": true}})", "allowScripts.a:b", "\"a:b\"", "name contains invalid character ':'"},
      {R"({"allowScripts": {"a:b@1.0.0": true}})", "allowScripts.a:b@1.0.0", "\"a:b@1.0.0\"",
       "name contains invalid character ':'"},
      {R"({"zelk": {"packageExtensions": {"a@^^1": {}}}})", "zelk.packageExtensions.a@^^1", "\"a@^^1\"",
       "invalid range \"^^1\" in \"a@^^1\""},
      {R"({"zelk": {"packageExtensions": {"a/b": {}}}})", "zelk.packageExtensions.a/b", "\"a/b\"",
       "unscoped name contains a slash"},
      {R"({"zelk": {"packageExtensions": {"a": {"devDependencies": {}}}}})", "zelk.packageExtensions.a",
       "\"devDependencies\"", "unknown member; expected dependencies, optionalDependencies, peerDependencies or "
       "peerDependenciesMeta"},
      {R"({"zelk": {"packageExtensions": {"a": {"dependencies": {"b": "^^1"}}}}})",
       "zelk.packageExtensions.a.dependencies.b", "\"^^1\"", "invalid registry range"},
      {R"({"pnpm": {"packageExtensions": {"a": {"dependencies": {"@s": "1"}}}}})",
       "pnpm.packageExtensions.a.dependencies.@s", "\"@s\"", "scoped name must be @scope/package"},
  };
  // For each case, the error must be a FieldError, and its message must be exactly the one
  // assembled from its Path, Field, Value and cause.
  for (const fieldCase& c : cases) {
    SCOPED_TRACE(c.json);
    Result<ManifestPtr> m = Parse("dir/package.json", c.json);
    ASSERT_FALSE(m.ok());
    const FieldError* fe = As<FieldError>(m.error());
    ASSERT_NE(fe, nullptr) << m.error().Message();
    EXPECT_EQ(fe->Path, "dir/package.json");
    EXPECT_EQ(fe->Field, c.field);
    EXPECT_EQ(fe->Value, c.value);
    // The cause is matched by substring because its full text belongs to the validating library.
    EXPECT_THAT(fe->Err.Message(), HasSubstr(c.cause));
    EXPECT_EQ(m.error().Message(),
              std::string("dir/package.json: field \"") + c.field + "\" has invalid value " + c.value + ": " +
                  fe->Err.Message());
  }
}

TEST(Parse, FieldErrorTextAndCause) {
  // A string of the right type that ParseVersion rejects, so the value appears quoted.
  Result<ManifestPtr> m = Parse("/p/package.json", R"({"version": "1.0"})");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(),
            "/p/package.json: field \"version\" has invalid value \"1.0\": version core must contain major, minor, and patch");
  const FieldError* fe = As<FieldError>(m.error());
  ASSERT_NE(fe, nullptr);
  // The cause is the wrapped error, so the chain reaches it.
  EXPECT_TRUE(Is(m.error(), fe->Err));
  ASSERT_EQ(m.error().Causes().size(), 1u);
  EXPECT_EQ(m.error().Causes()[0], fe->Err);
}

TEST(Parse, FirstFailureInMemberOrder) {
  struct {
    const char* json;
    const char* field;
  } cases[] = {
      // Members are checked in a fixed order, not in the order written.
      {R"({"version": "x", "name": " "})", "name"},
      {R"({"allowScripts": 1, "scripts": 1, "peerDependencies": 1, "dependencies": 1})", "dependencies"},
      {R"({"peerDependencies": 1, "devDependencies": {"a": 1}})", "devDependencies.a"},
      {R"({"dependencies": {"a": 1}, "workspaces": 1})", "workspaces"},
      // Entries in ascending byte order of name; a name before its value.
      {R"({"dependencies": {"b": 1, "B": 2, "a": null}})", "dependencies.B"},
      {R"({"dependencies": {"z": null, "a b": null}})", "dependencies.a b"},
      {R"({"scripts": {"\u00e9": 1, "z": 2}})", "scripts.z"},
      // The array is examined in written order.
      {R"({"workspaces": ["", "b", ""]})", "workspaces[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<ManifestPtr> m = Parse("package.json", c.json);
    ASSERT_FALSE(m.ok());
    const FieldError* fe = As<FieldError>(m.error());
    ASSERT_NE(fe, nullptr) << m.error().Message();
    EXPECT_EQ(fe->Field, c.field);
  }
}

// Document-level failures are plain errors, not FieldErrors; only null gets the "must be a JSON
// object" wording.
TEST(Parse, DocumentErrors) {
  struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"null", "x.json: package manifest must be a JSON object"},
      {" null\n", "x.json: package manifest must be a JSON object"},
      {"[]", "x.json: invalid JSON: "},
      {"\"name\"", "x.json: invalid JSON: "},
      {"", "x.json: invalid JSON: "},
      {"{} {}", "x.json: invalid JSON: "},
      {"{\"a\":}", "x.json: invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<ManifestPtr> m = Parse("x.json", c.json);
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().Message(), ::testing::StartsWith(c.message));
    // None of these failures names a member, so none is a FieldError.
    EXPECT_EQ(As<FieldError>(m.error()), nullptr);
  }
}

// Reads a real file, then a path under a missing directory, whose error keeps the not-exist cause
// through Read's wrapping.
TEST(Read, ReadsFileAndReportsMissingOne) {
  Result<platform::TempDir> dir = platform::TempDir::Make("", "manifest-test-*");
  ASSERT_TRUE(dir.ok());
  std::string path = platform::Join(dir->Path(), "package.json");
  ASSERT_TRUE(platform::WriteFile(path, R"({"name": "a", "version": "1.0.0"})", 0644).ok());

  Result<ManifestPtr> m = Read(path);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)->Path, path);
  EXPECT_EQ((*m)->Name, "a");

  std::string missing = platform::Join(dir->Path(), "nope/package.json");
  Result<ManifestPtr> gone = Read(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("read " + missing + ": "));
  EXPECT_TRUE(platform::IsNotExist(gone.error()));
}

}  // namespace
}  // namespace zelk::manifest

namespace zelk::manifest {
namespace {

// Mixes exact versions, a "||" range, a scoped name with and without a range, and a bare true
// overridden by a versioned false. left-pad has no entry and so is refused.
TEST(AllowScripts, KeysNameAPackageWithAnOptionalRange) {
  ManifestPtr m = mustParse(R"({"allowScripts": {
    "esbuild@0.20.2": true, "sharp@0.33.1 || 0.33.2": true, "@scope/pkg@1.2.3": true,
    "bufferutil": true, "bufferutil@4.0.0": false, "@scope/any": true, "core-js": false}})");
  ASSERT_TRUE(m);
  struct Case {
    std::string name, version;
    bool allowed;
  } cases[] = {
      {"esbuild", "0.20.2", true},   {"esbuild", "0.21.0", false},     {"sharp", "0.33.2", true},
      {"sharp", "0.33.3", false},    {"@scope/pkg", "1.2.3", true},    {"@scope/pkg", "1.2.4", false},
      {"bufferutil", "4.2.0", true}, {"bufferutil", "4.0.0", false},   {"@scope/any", "9.9.9", true},
      {"core-js", "3.0.0", false},   {"left-pad", "1.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptsAllowed(*m, c.name, c.version), c.allowed) << c.name << "@" << c.version;

  // The range part "≥>1" pattern fails ParseRange inside checkApprovalKey, and the whole key is
  // reported as the field.
  Result<ManifestPtr> bad = Parse("package.json", R"({"allowScripts": {"esbuild@>=>1": true}})");
  ASSERT_FALSE(bad.ok());
  const FieldError* fe = As<FieldError>(bad.error());
  ASSERT_NE(fe, nullptr) << bad.error().Message();
  EXPECT_EQ(fe->Field, "allowScripts.esbuild@>=>1");
}

// A package from another source than the registry is approved only by a
// key that names that source; a bare name or a range never covers it.
TEST(AllowScripts, SourcesNeedKeysThatNameThem) {
  // "tool@file:vendor/tool.tgz" trusts and unconfines only the file source. The registry tool is
  // governed by the bare "tool" key and runs confined.
  ManifestPtr m = mustParse(R"({"allowScripts": {"esbuild": true, "esbuild@git+https://h/esbuild.git": true,
    "tool@file:vendor/tool.tgz": {"sandbox": false}, "tool": true}})");
  ASSERT_TRUE(m);
  struct Case {
    std::string name, origin;
    bool allowed, confined;
  } cases[] = {
      {"esbuild", "", true, true},
      {"esbuild", "git+https://h/esbuild.git", true, true},
      {"esbuild", "git+https://h/other.git", false, true},
      {"esbuild", "https://h/esbuild-0.20.2.tgz", false, true},
      {"tool", "file:vendor/tool.tgz", true, false},
      {"tool", "", true, true},
  };
  for (const Case& c : cases) {
    // The same version is used throughout, so only the name and origin decide the outcome.
    EXPECT_EQ(ScriptsAllowed(*m, c.name, "0.20.2", c.origin), c.allowed) << c.name << " from " << c.origin;
    EXPECT_EQ(ScriptsConfined(*m, c.name, "0.20.2", c.origin), c.confined) << c.name << " from " << c.origin;
  }
}

TEST(AllowScripts, SandboxFalseTrustsAndRunsUnconfined) {
  ManifestPtr m = mustParse(R"({"allowScripts": {
    "native": {"sandbox": false}, "kept@1.0.0": {"sandbox": true}, "plain": true, "old@1.0.0": {"sandbox": false}}})");
  ASSERT_TRUE(m);
  struct Case {
    std::string name, version;
    bool allowed, confined;
  } cases[] = {
      {"native", "2.0.0", true, false}, {"kept", "1.0.0", true, true},  {"plain", "1.0.0", true, true},
      {"old", "1.0.0", true, false},    {"old", "1.0.1", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScriptsAllowed(*m, c.name, c.version), c.allowed) << c.name << "@" << c.version;
    EXPECT_EQ(ScriptsConfined(*m, c.name, c.version), c.confined) << c.name << "@" << c.version;
  }
  // Both fail parseApprovals: 0 is not a boolean, and "network" is not the one option accepted.
  for (const char* text : {R"({"allowScripts": {"a": {"sandbox": 0}}})", R"({"allowScripts": {"a": {"network": false}}})"}) {
    Result<ManifestPtr> bad = Parse("package.json", text);
    EXPECT_FALSE(bad.ok()) << text;
  }
}

TEST(ReadInstalled, ReadsPublishedManifestsLeniently) {
  Result<platform::TempDir> dir = platform::TempDir::Make("", "manifest-test-*");
  ASSERT_TRUE(dir.ok());
  std::string path = dir->Path() + "/package.json";
  // The devDependencies values and the array bin are not judged when reading an installed package.
  ASSERT_TRUE(platform::WriteFile(path, R"({"name": "es-errors", "version": "1.3.0",
    "devDependencies": {"typescript": "next", "x": "github:a/b", "y": "catalog:"},
    "scripts": {"postinstall": "node x.js"}, "bin": ["weird"]})", 0644).ok());
  Result<ManifestPtr> m = ReadInstalled(path);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)->Name, "es-errors");
  EXPECT_EQ((*m)->Version->String(), "1.3.0");
  EXPECT_EQ((*m)->Scripts.at("postinstall"), "node x.js");
  // A project's own manifest reads these values too; only install judges them.
  Result<ManifestPtr> own = Read(path);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ((*own)->DependenciesOf(FieldDevDependencies).at("y").Kind, specifier::KindUnsupported);

  // Old packages publish objects among their scripts: no script, and
  // listed; the project's own manifest still refuses one, on one line.
  const std::string objectScript = R"({"name": "alce", "version": "1.2.0", "scripts": {"test": "x",
    "blanket": {"pattern": "lib",
      "data-cover-never": "node_modules"}, "install": 1}})";
  ASSERT_TRUE(platform::WriteFile(path, objectScript, 0644).ok());
  Result<ManifestPtr> old = ReadInstalled(path);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_EQ((*old)->Scripts, (NameMap<std::string>{{"test", "x"}}));
  // Both non-string scripts, the object and the number 1, are listed in byte order, and only
  // "test" remains a script.
  EXPECT_EQ((*old)->IgnoredScripts, (std::vector<std::string>{"blanket", "install"}));
  // Strict parsing refuses the object script and shows it compacted on one line.
  Result<ManifestPtr> strict = Parse("/p/package.json", objectScript);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(), "/p/package.json: field \"scripts.blanket\" has invalid value "
                                      R"({"pattern":"lib","data-cover-never":"node_modules"}: expected a string)");
  // The 204-byte value ["a…a"] is cut at 80 bytes: [" plus 78 a's, then "...".
  Result<ManifestPtr> long_ = Parse("/p/package.json", R"({"scripts": {"x": [")" + std::string(200, 'a') + R"("]}})");
  ASSERT_FALSE(long_.ok());
  EXPECT_EQ(long_.error().Message(), "/p/package.json: field \"scripts.x\" has invalid value [\"" + std::string(78, 'a') +
                                         "...: expected a string");

  ASSERT_TRUE(platform::WriteFile(path, R"({"name": 1, "version": "1.0.0"})", 0644).ok());
  // Even leniently, a name that is not a string fails.
  EXPECT_FALSE(ReadInstalled(path).ok());
  // Shown under the name asked for.
  Result<ManifestPtr> shown = ReadInstalled(path, "a@1.0.0/package.json");
  ASSERT_FALSE(shown.ok());
  // The message names the file only as shownAs.
  EXPECT_EQ(shown.error().Message(), "a@1.0.0/package.json: field \"name\" has invalid value 1: expected a string");
  ASSERT_TRUE(platform::WriteFile(path, R"([1])", 0644).ok());
  // A document that is not an object fails in both modes.
  EXPECT_FALSE(ReadInstalled(path).ok());
}

}  // namespace
}  // namespace zelk::manifest
