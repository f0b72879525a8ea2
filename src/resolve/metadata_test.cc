/*
 * Tests for reading one package's registry document and choosing a version from it. The helpers
 * doc and version build JSON text for a package named x, and pick runs the whole path:
 * decodePackument, then semver::ParseRange, then selectVersion on the decoded document. Most tests
 * are tables whose outcome is rendered as one string, either the chosen value or "error: " plus
 * the message, so that one want column covers both successes and failures.
 */
#include "resolve/metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace zelk::resolve {
namespace {

// A document with the given versions member (raw JSON).
std::string doc(std::string_view versions, std::string_view extra = "") {
  // extra is spliced in just before "versions", so it must end with a comma: doc("{}",
  // R"("dist-tags":{},)") gives {"name":"x","dist-tags":{},"versions":{}}.
  return Sprintf(R"({"name":"x",%s"versions":%s})", extra, versions);
}

// A well-formed version object.
std::string version(std::string_view v, std::string_view extra = "") {
  // The tarball URL carries v, and extra goes in after the dist object, so it must start with a
  // comma, e.g. version("1.6.0", R"(,"os":"linux")").
  return Sprintf(R"({"name":"x","version":"%s","dist":{"tarball":"https://r.test/x/-/x-%s.tgz","integrity":"sha512-x"}%s})",
                 v, v, extra);
}

// A decode failure is returned unchanged, so the tables see the decode message itself rather than
// a selection error.
Result<selected> pick(std::string_view document, std::string_view range) {
  auto parsed = decodePackument("x", std::string(document));
  if (!parsed.ok()) return std::move(parsed).error();
  auto r = semver::ParseRange(range);
  EXPECT_TRUE(r.ok()) << range;
  return selectVersion("x", *r, **parsed);
}

// The cases show that "versions" is matched without regard to case and that the last matching
// member wins: "VERSIONS":{} after "versions":null decodes, while a later "versions":null fails.
TEST(DecodePackument, DocumentShape) {
  struct Case {
    std::string document;
    // An empty error means the document must decode; otherwise the message must match exactly.
    std::string error;  // empty: decodes
  } cases[] = {
      {doc("{}"), ""},
      {R"({"name":"x"})", "registry metadata for x has no versions object"},
      {R"({"versions":null})", "registry metadata for x has no versions object"},
      {R"({"versions":{},"versions":null})", "registry metadata for x has no versions object"},
      {R"({"versions":null,"VERSIONS":{}})", ""},
      {"null", "registry metadata for x has no versions object"},
      {R"({"versions":[]})", "decode registry metadata for x: json: cannot unmarshal array into field versions of type object"},
      {R"([1])", "decode registry metadata for x: json: cannot unmarshal array into value of type object"},
      {R"({"versions":{})", "decode registry metadata for x: unexpected end of JSON input"},
      // Members that play no part in selection are never judged.
      {R"({"name":7,"dist-tags":[],"versions":{}})", ""},
      {R"({"Versions":{}})", ""},
  };
  for (const Case& c : cases) {
    auto parsed = decodePackument("x", c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.document << ": " << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.document;
      EXPECT_EQ(parsed.error().Message(), c.error) << c.document;
    }
  }
}

// "*" yields 1.2.0 rather than the beta because a prerelease satisfies only a range whose
// comparator names a prerelease of the same version, as ">=2.0.0-beta.0" does; the "latest"
// dist-tag plays no part in range selection.
TEST(SelectVersion, ChoosesTheHighestSatisfyingVersion) {
  std::string three = doc(Sprintf(R"({"1.0.0":%s,"1.2.0":%s,"2.0.0-beta.1":%s})", version("1.0.0"), version("1.2.0"),
                                   version("2.0.0-beta.1")),
                          R"("dist-tags":{"latest":"2.0.0-beta.1"},)");
  // Both keys have the same precedence, so the smaller key in byte order wins: "1.0.0+a" is chosen
  // though it is listed second. These objects have only a shasum and no name or version, and they
  // still pass examination.
  std::string builds =
      doc(R"({"1.0.0+b":{"dist":{"tarball":"https://r.test/b.tgz","shasum":"bb"}},"1.0.0+a":{"dist":{"tarball":"https://r.test/a.tgz","shasum":"aa"}}})");
  // None of these keys parses as a version, so the document has no candidates and even "*" fails.
  std::string odd = doc(Sprintf(R"({"v1.0.0":%s,"latest":%s,"1.0.0beta":%s})", version("1.0.0"), version("1.0.0"),
                                version("1.0.0")));
  struct Case {
    std::string document, range, want;
  } cases[] = {
      {three, "^1.0.0", "1.2.0"},
      {three, ">=2.0.0-beta.0", "2.0.0-beta.1"},
      {three, "*", "1.2.0"},
      {builds, "1.0.0", "1.0.0+a"},
      {odd, "*", "error: no version of x satisfies *"},
      {doc("{}"), "^1", "error: no version of x satisfies ^1"},
      // A repeated key keeps its last object.
      {doc(Sprintf(R"({"1.0.0":{"dist":3},"1.0.0":%s})", version("1.0.0"))), "1", "1.0.0"},
  };
  for (const Case& c : cases) {
    auto got = pick(c.document, c.range);
    // Version.String() keeps the build part, which is how the "1.0.0+a" case is told apart.
    std::string text = got.ok() ? got->Version.String() : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.document << " " << c.range;
  }
}

TEST(SelectVersion, DecodesOnlyTheVersionItExamines) {
  // Real documents hold versions with odd members: an array of dependencies,
  // a boolean deprecation, engines as an array, os as a number.
  std::string document = doc(Sprintf(
      R"({"1.0.0":{"dependencies":[],"os":3},"1.6.0":%s,"2.0.0":%s})",
      version("1.6.0", R"(,"deprecated":true,"engines":["node"],"bin":"./cli.js","os":"linux","cpu":null)"),
      version("2.0.0", R"(,"os":3)")));
  auto got = pick(document, "^1.1.0");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // A single string for os is read as a list of one.
  EXPECT_EQ(got->Metadata->OS, std::vector<std::string>{"linux"});
  EXPECT_TRUE(got->Metadata->CPU.empty());
  EXPECT_TRUE(got->Metadata->Dependencies.empty());

  // When the chosen version itself cannot be read, selection fails rather than falling back to a
  // lower version.
  auto broken = pick(document, "^2");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "decode registry metadata for x: expected a string or array of strings");
  auto early = pick(document, "1.0.0");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(),
            "decode registry metadata for x: json: cannot unmarshal array into field versions.1.0.0.dependencies of type object");
}

// The range is always "1.0.0". Build metadata does not affect satisfaction, so the key
// "1.0.0+build" is still chosen, and its manifest version "1.0.0" then fails the consistency
// check.
TEST(SelectVersion, ExaminesTheChosenVersion) {
  struct Case {
    // The cases show that a tarball URL loses its query and fragment, "HTTP" is lowercased, and
    // "#top?x" is all fragment. They also show that %2F is kept, while an invalid escape, a
    // non-http scheme, a relative path or any user info, even without a password, is rejected. A
    // shasum stands in for a missing integrity.
    std::string object;  // the object of version 1.0.0 (or of the key given)
    std::string want;    // tarball|integrity, or "error: ..."
    std::string key = "1.0.0";
  } cases[] = {
      {R"({"dist":{"tarball":"https://r.test/x.tgz","integrity":"sha512-i"}})", "https://r.test/x.tgz|sha512-i"},
      {R"({"dist":{"tarball":"https://r.test/x.tgz","shasum":"abc"}})", "https://r.test/x.tgz|abc"},
      {R"({"dist":{"tarball":"https://r.test/x.tgz"}})", "error: registry version x@1.0.0 has no integrity"},
      {R"({"dist":{"integrity":"sha512-i"}})", "error: registry version x@1.0.0 has no tarball URL"},
      {R"({"name":"y","dist":{"tarball":"https://r.test/x.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0 declares name \"y\""},
      {R"({"version":"1.0.0","dist":{"tarball":"https://r.test/x.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0+build has inconsistent manifest version \"1.0.0\"", "1.0.0+build"},
      {R"({"version":"v1.0.0","dist":{"tarball":"https://r.test/x.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0 has inconsistent manifest version \"v1.0.0\""},
      {R"({"dist":{"tarball":"https://r.test/a.tgz?x=1#top","integrity":"i"}})", "https://r.test/a.tgz|i"},
      {R"({"dist":{"tarball":"HTTP://r.test/a.tgz#top?x","integrity":"i"}})", "http://r.test/a.tgz|i"},
      {R"({"dist":{"tarball":"https://r.test/@s%2Fa/-/a.tgz","integrity":"i"}})", "https://r.test/@s%2Fa/-/a.tgz|i"},
      {R"({"dist":{"tarball":"https://r.test/a%zz.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0: invalid tarball URL"},
      {R"({"dist":{"tarball":"ftp://r.test/a.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0: invalid tarball URL"},
      {R"({"dist":{"tarball":"/x/-/x.tgz","integrity":"i"}})", "error: registry version x@1.0.0: invalid tarball URL"},
      {R"({"dist":{"tarball":"https://user@r.test/a.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0: tarball URL contains credentials"},
      {R"({"dist":{"tarball":"https://u:p@r.test/a.tgz","integrity":"i"}})",
       "error: registry version x@1.0.0: tarball URL contains credentials"},
      {R"("1.0.0")", "error: decode registry metadata for x: json: cannot unmarshal string into field versions.1.0.0 of type object"},
      {R"({"peerDependenciesMeta":{"a":{"optional":"yes"}},"dist":{"tarball":"https://r.test/x.tgz","integrity":"i"}})",
       "error: decode registry metadata for x: json: cannot unmarshal string into field versions.1.0.0.peerDependenciesMeta.a.optional of type bool"},
  };
  // Each case builds a document with a single version under the case's key.
  for (const Case& c : cases) {
    auto got = pick(doc(Sprintf(R"({"%s":%s})", c.key, c.object)), "1.0.0");
    std::string text = got.ok() ? got->Metadata->Dist.Tarball + "|" + got->Metadata->Dist.Integrity
                           : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.object;
    // Name and Version come out as the package name and the key even when the object omits them.
    if (got.ok()) {
      EXPECT_EQ(got->Metadata->Name, "x");
      EXPECT_EQ(got->Metadata->Version, c.key);
    }
  }
}

// The highest satisfying version, 1.1.0, has an empty object, and selectVersion reports its error
// instead of taking 1.0.0.
TEST(SelectVersion, ABrokenHighestVersionFailsSelection) {
  auto got = pick(doc(Sprintf(R"({"1.0.0":%s,"1.1.0":{}})", version("1.0.0"))), "^1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "registry version x@1.1.0 has no tarball URL");
}

// "Optional" with a capital letter still sets the flag, and a null entry for d yields a present
// entry whose Optional is false, so at("d") does not throw.
TEST(SelectVersion, ReadsPeerMetadata) {
  auto got = pick(doc(Sprintf(R"({"1.0.0":%s})",
                              version("1.0.0", R"(,"peerDependencies":{"b":"^1","c":"2"},"peerDependenciesMeta":{"c":{"Optional":true},"d":null})"))),
                  "1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Metadata->PeerDependencies.at("b"), "^1");
  EXPECT_TRUE(got->Metadata->PeerDependenciesMeta.at("c").Optional);
  EXPECT_FALSE(got->Metadata->PeerDependenciesMeta.at("d").Optional);
}

// want is the registry name, then a space, then Specifier.Raw. An empty registry name (repository
// and URL values) shows up as a leading space, and an npm: alias fetches the aliased name.
TEST(ParseRegistryDependency, Table) {
  struct Case {
    std::string name, text, want;  // want: registry name and raw, or "error: ..."
  } cases[] = {
      {"a", "^1.2.0", "a ^1.2.0"},
      {"a", "npm:other@^1", "other npm:other@^1"},
      {"a", "", "a *"},  // an empty value has always meant any version
      {"a", "workspace:*", "error: p@1.0.0 registry dependency a uses unsupported specifier \"workspace:*\""},
      {"A b", "^1", "error: p@1.0.0 dependency \"A b\": "},
      {"a", " ^1.2.0 ", "a  ^1.2.0 "},  // trimmed as published clients trim it; kept as written
      {"a", "latest", "a latest"},        // a dist-tag
      // A repository names no registry package; the resolver takes it to
      // its source.
      {"a", "pipobscure/fsevents#7dcdf9f", " pipobscure/fsevents#7dcdf9f"},
      {"a", "https://host/a.tgz", " https://host/a.tgz"},
      {"a", "git+https://host/a b.git", "error: p@1.0.0 dependency a: unsupported specifier \"git+https://host/a b.git\": it contains white space"},
  };
  for (const Case& c : cases) {
    auto got = parseRegistryDependency("p@1.0.0", c.name, c.text);
    std::string text = got.ok() ? got->RegistryName + " " + got->Specifier.Raw : "error: " + got.error().Message();
    // A want ending in ": " is matched only as a prefix, because the rest of that message is not
    // pinned here.
    if (c.want.starts_with("error: ") && c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  // An empty value parses to a range that any version satisfies, shown here with 3.1.4.
  auto any = parseRegistryDependency("p", "a", "");
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->Specifier.Range.Satisfies(*semver::ParseVersion("3.1.4")));
}

// An empty context gives the base ID alone; a non-empty one appends 64 hex digits in parentheses.
TEST(PackageID, PinnedKeys) {
  EXPECT_EQ(packageBaseID("react-dom", "18.2.0"), "react-dom@18.2.0");
  EXPECT_EQ(packageID("react-dom", "18.2.0", {}), "react-dom@18.2.0");
  EXPECT_EQ(packageID("react-dom", "18.2.0", {{"react", "react@18.2.0"}}),
            "react-dom@18.2.0(107bd2b6f6b82adae41b5f4a7e67a136c099fd9d3d3ff9ccc622943790b1dff4)");
  // Entries are digested in byte order, one per line, without a final line feed.
  EXPECT_EQ(packageID("a", "1.0.0", {{"b", "b@1.5.0"}}),
            "a@1.0.0(3bc7bb6b8793df5c7eec2e3d93d2bfefca35a0d0422cd07aa7628b887e777c85)");
  // The context is a std::map, so listing c before b still digests b first, which keeps the ID
  // independent of insertion order.
  EXPECT_EQ(packageID("a", "1.0.0", {{"c", "workspace:packages/c@2.0.0"}, {"b", "b@1.5.0"}}),
            "a@1.0.0(7f817478a90d5bed332f2d6cb12009bdb02e5220fda405cebda48e3dfde687c0)");
}

}  // namespace
}  // namespace zelk::resolve
