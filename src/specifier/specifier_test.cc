/*
 * Checks the specifier parser against tables of dependency values. Each test feeds strings to
 * Parse, ParsePublished or ParseDeclared and compares the resulting Kind, Raw, range text, alias
 * name, tag or path, or the exact error message, with what its table expects. Published is
 * exercised on workspace references that Parse has already read. The two name validators share one
 * table-driven helper, checkNames, in which an empty expected message means the name is valid.
 * Ranges are compared through String() so a table can hold them as text, and through Satisfies
 * wherever acceptance itself matters.
 */
#include "specifier/specifier.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace zelk::specifier {
namespace {

// Dereferences the parse result unchecked, so callers pass only well-formed version literals.
semver::Version version(std::string_view text) { return *semver::ParseVersion(text); }

TEST(Parse, ReadsRegistryRanges) {
  // Each text must round-trip: Range.String() returns it exactly, spacing, "||" and hyphen forms
  // included, so the range keeps what was written rather than a normalized form.
  for (const char* text : {"^1.2.0", ">=2 <4 || 5.x", "*", "1.0.0 - 1.4", "x"}) {
    auto s = Parse(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().Message();
    EXPECT_EQ(s->Raw, text);
    EXPECT_EQ(s->Kind, KindRegistry);
    EXPECT_EQ(s->Range.String(), text);
    EXPECT_EQ(s->AliasName, "");
    EXPECT_EQ(s->WorkspaceMode, WorkspaceAny);
  }
  // The caret keeps the major version: 1.9.0 lies within ^1.2.0, but 2.0.0 does not.
  auto s = Parse("^1.2.0");
  EXPECT_TRUE(s->Range.Satisfies(version("1.9.0")));
  EXPECT_FALSE(s->Range.Satisfies(version("2.0.0")));
}

TEST(Parse, ReadsWorkspaceReferences) {
  struct Case {
    std::string text;
    WorkspaceMode mode;
    std::string range;  // String of Range; "" for the single-character modes
  };
  // The prefix is cut exactly at the colon and the rest goes to the range parser unchanged, so
  // "workspace: 1" keeps its leading space in the range text.
  const std::vector<Case> cases = {
      {"workspace:*", WorkspaceAny, ""},
      {"workspace:^", WorkspaceCaret, ""},
      {"workspace:~", WorkspaceTilde, ""},
      {"workspace:^1.2.0", WorkspaceRange, "^1.2.0"},
      {"workspace:1.x || 2", WorkspaceRange, "1.x || 2"},
      {"workspace: 1", WorkspaceRange, " 1"},
      {"workspace:**", WorkspaceRange, "**"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Parse(c.text);
    // Only this case is expected to fail; the other cases fall through to the field checks below.
    if (c.text == "workspace:**") {
      // "**" is no wildcard form; it fails as a range.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), "invalid workspace range: invalid comparator \"**\": expected decimal digits");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Kind, KindWorkspace);
    EXPECT_EQ(s->WorkspaceMode, c.mode);
    EXPECT_EQ(s->Range.String(), c.range);
    EXPECT_EQ(s->Raw, c.text);
  }
  // The single-character modes carry the empty range, which accepts nothing.
  EXPECT_FALSE(Parse("workspace:^")->Range.Satisfies(version("1.0.0")));
  // A version passes a "||" range if it lies in either set: 1.5.0 lies in 1.x, 2.5.0 lies in 2,
  // and 3.0.0 lies in neither.
  auto twoSets = Parse("workspace:1.x || 2");
  EXPECT_TRUE(twoSets->Range.Satisfies(version("1.5.0")));
  EXPECT_TRUE(twoSets->Range.Satisfies(version("2.5.0")));
  EXPECT_FALSE(twoSets->Range.Satisfies(version("3.0.0")));
}

TEST(Parse, ReadsAliases) {
  struct Case {
    std::string text;
    std::string name;
    std::string range;
  };
  // A missing "@range" yields "*", and a scoped name keeps its leading "@", so the split between
  // name and range ignores that first character.
  const std::vector<Case> cases = {
      {"npm:lodash", "lodash", "*"},
      {"npm:lodash@^4.17.0", "lodash", "^4.17.0"},
      {"npm:@scope/pkg@^2", "@scope/pkg", "^2"},
      {"npm:@scope/pkg", "@scope/pkg", "*"},
      {"npm:@scope/pkg@1 || 2", "@scope/pkg", "1 || 2"},
      // An unscoped alias divides at its last "@".
      {"npm:we@ird@1", "we@ird", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Parse(c.text);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Kind, KindAlias);
    EXPECT_EQ(s->AliasName, c.name);
    EXPECT_EQ(s->Range.String(), c.range);
    EXPECT_EQ(s->WorkspaceMode, WorkspaceAny);
  }
}

TEST(Parse, ReportsFaultsWithTheirContext) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages nest their context: the outer text names the part that failed (registry range,
  // workspace range, alias name or alias range), and the inner text comes from the range or name
  // check. Prefixes are case-sensitive, so "Workspace:*" and "NPM:lodash" fall through to the
  // registry range. Parse accepts no tags, so "latest" fails here. A value with a space is split
  // there, and only its first comparator is reported. The ideographic space counts as surrounding
  // white space just as ASCII white space does.
  const std::vector<Case> cases = {
      {"", "specifier is empty or contains surrounding whitespace"},
      {" ^1.0.0", "specifier is empty or contains surrounding whitespace"},
      {"^1.0.0\t", "specifier is empty or contains surrounding whitespace"},
      {"^1.0.0\u3000", "specifier is empty or contains surrounding whitespace"},
      {"workspace:", "workspace specifier is empty"},
      {"workspace:^^", "invalid workspace range: invalid comparator \"^^\": expected decimal digits"},
      {"Workspace:*", "invalid registry range: invalid comparator \"Workspace:*\": expected decimal digits"},
      {"NPM:lodash", "invalid registry range: invalid comparator \"NPM:lodash\": expected decimal digits"},
      {"latest", "invalid registry range: invalid comparator \"latest\": expected decimal digits"},
      {"catalog:", "invalid registry range: invalid comparator \"catalog:\": expected decimal digits"},
      {"git+https://host/a b.git",
       "invalid registry range: invalid comparator \"git+https://host/a\": expected decimal digits"},
      {"1.x.3", "invalid registry range: invalid comparator \"1.x.3\": numeric component follows a wildcard"},
      {"npm:", "invalid alias package name \"\": name is empty"},
      {"npm:lodash@", "alias range is empty"},
      {"npm:@scope/pkg@", "alias range is empty"},
      // The empty range is reported before the name is checked.
      {"npm:a/b@", "alias range is empty"},
      {"npm:@scope", "invalid alias package name \"@scope\": scoped name must be @scope/package"},
      {"npm:@scope@1", "invalid alias package name \"@scope@1\": scoped name must be @scope/package"},
      {"npm:a/b@1", "invalid alias package name \"a/b\": unscoped name contains a slash"},
      {"npm:lodash@latest", "invalid alias range \"latest\": invalid comparator \"latest\": expected decimal digits"},
      {"npm:lodash@>=", "invalid alias range \">=\": operator \">=\" has no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Parse(c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

// Published metadata is read as the registry's own clients read it; the
// manifest rules above stay strict.
TEST(ParsePublished, AcceptsWhatRegistriesServe) {
  struct Case {
    std::string text;
    // Only the kind's name plus its most telling field is compared, so a single string covers
    // every kind.
    std::string want;  // kind, then the range, alias or tag; or "error"
  };
  // Trimming covers Unicode white space such as U+3000 as well as ASCII. An empty value reads as
  // the range "*". "catalog:" and "1.0.0 rc1" still fail, since neither is a range nor could name
  // a tag.
  const std::vector<Case> cases = {
      {"^15.0.0 || ^16.0.0 ", "registry ^15.0.0 || ^16.0.0"},
      {"\t~1.2.0\u3000", "registry ~1.2.0"},
      {"", "registry *"},
      {"latest", "tag latest"},
      {"next-11", "tag next-11"},
      {"npm:typescript@>=7.1.0-beta <7.1.0-dev", "alias typescript"},
      {" npm:b@^1 ", "alias b"},
      {"workspace:*", "workspace"},
      {"github:x/y", "git"},
      {"git+https://host/a.git", "git"},
      {"file:../lib", "directory ../lib"},
      {"catalog:", "error"},
      {"1.0.0 rc1", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParsePublished(c.text);
    // The value starts as "error", so a failed parse matches the table's "error" entry. The switch
    // maps each Kind to a string on success.
    std::string got = "error";
    if (s.ok()) {
      switch (s->Kind) {
        case KindRegistry: got = "registry " + s->Range.String(); break;
        case KindAlias: got = "alias " + s->AliasName; break;
        case KindTag: got = "tag " + s->Tag; break;
        case KindWorkspace: got = "workspace"; break;
        case KindUnsupported: got = "unsupported"; break;
        case KindDirectory: got = "directory " + s->Path; break;
        case KindLink: got = "link " + s->Path; break;
        case KindLocalTarball: got = "archive " + s->Path; break;
        case KindTarballURL: got = "url"; break;
        case KindGit: got = "git"; break;
      }
      // Raw keeps the published text untrimmed (" npm:b@^1 " keeps both spaces), and an empty
      // value is recorded as "*".
      EXPECT_EQ(s->Raw, c.text.empty() ? "*" : c.text);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Values that name where a package comes from, each read as its kind with
// the path it names; Raw keeps the value.
TEST(Parse, ClassifiesSources) {
  struct Case {
    std::string text;
    Kind kind;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"file:../x", KindDirectory, "../x"},
      {"file:.", KindDirectory, "."},
      {"file:", KindDirectory, "."},
      {"file:///abs/dir", KindDirectory, "/abs/dir"},
      {"./test/fixtures/mocha", KindDirectory, "./test/fixtures/mocha"},
      {"../x", KindDirectory, "../x"},
      {".", KindDirectory, "."},
      {"~/work/x", KindDirectory, "~/work/x"},
      {"/opt/my dir", KindDirectory, "/opt/my dir"},
      {"link:../x", KindLink, "../x"},
      {"file:../x-1.0.0.tgz", KindLocalTarball, "../x-1.0.0.tgz"},
      {"./x.tar.gz", KindLocalTarball, "./x.tar.gz"},
      {"file:x.tar", KindLocalTarball, "x.tar"},
      {"https://host/path/x.tgz", KindTarballURL, ""},
      {"http://127.0.0.1:8080/x.tgz", KindTarballURL, ""},
      {"git+https://host/a.git#v1", KindGit, ""},
      {"git+ssh://git@host/a.git", KindGit, ""},
      {"git://host/a.git", KindGit, ""},
      {"git+file:///tmp/repo#semver:^1", KindGit, ""},
      {"github:user/repo#main", KindGit, ""},
      {"gitlab:user/repo", KindGit, ""},
      {"bitbucket:user/repo", KindGit, ""},
      {"user/repo", KindGit, ""},
      {"user/repo#semver:^2.0.0", KindGit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Parse(c.text);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Kind, c.kind);
    EXPECT_EQ(s->Path, c.path);
    EXPECT_EQ(s->Raw, c.text);
    EXPECT_TRUE(IsSource(s->Kind));
  }
  // Neither a scope nor a path nor a deeper path is a repository shorthand.
  for (std::string_view text : {"@scope/pkg", "a/b/c", "a:b/c"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text).ok());
  }
}

TEST(ParseDeclared, TrimsAndReadsTagsButNoOtherSource) {
  struct Case {
    std::string text;
    std::string want;  // kind and Raw; or the error
  };
  // Raw holds the trimmed text: "\tnpm:b@^1" gives Raw "npm:b@^1". Tags are accepted here, but
  // "catalog:" still fails with Parse's registry-range message.
  const std::vector<Case> cases = {
      {"^8.0.1 ", "registry ^8.0.1"},
      {"\tnpm:b@^1", "alias npm:b@^1"},
      {"latest", "tag latest"},
      {" next ", "tag next"},
      {"workspace:^", "workspace workspace:^"},
      {"", "specifier is empty or contains surrounding whitespace"},
      {"catalog:", "invalid registry range: invalid comparator \"catalog:\": expected decimal digits"},
      {"npm:", "invalid alias package name \"\": name is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseDeclared(c.text);
    if (!s.ok()) {
      EXPECT_EQ(s.error().Message(), c.want);
      continue;
    }
    // The array is indexed by the enum value and covers only the first five kinds; the ASSERT_LT
    // makes a source kind fail the test instead of reading past the array.
    const char* kinds[] = {"registry", "alias", "workspace", "tag", "unsupported"};
    ASSERT_LT(s->Kind, std::size(kinds));
    EXPECT_EQ(std::string(kinds[s->Kind]) + " " + s->Raw, c.want);
    if (s->Kind == KindTag) {
      EXPECT_EQ(s->Tag, s->Raw);
    }
  }
  // Unsupported keeps its text exactly, trailing space included.
  Specifier other = Unsupported("github:x/y ");
  EXPECT_EQ(other.Kind, KindUnsupported);
  EXPECT_EQ(other.Raw, "github:x/y ");
}

TEST(Published, RewritesWorkspaceReferences) {
  // The target carries both a prerelease and build metadata, so the table shows that both reach
  // the published text unchanged.
  const semver::Version target = version("1.4.0-rc.1+b.7");
  struct Case {
    std::string text;
    std::string published;
  };
  // "*" gives the exact version, and "^" or "~" prefixes it. A written range is given back as
  // written, double space intact.
  const std::vector<Case> cases = {
      {"workspace:*", "1.4.0-rc.1+b.7"},
      {"workspace:^", "^1.4.0-rc.1+b.7"},
      {"workspace:~", "~1.4.0-rc.1+b.7"},
      // The written range, unchecked against the target.
      {"workspace:>=2  <3", ">=2  <3"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.text);
    ASSERT_TRUE(s.ok());
    auto p = s->Published(target);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(*p, c.published) << c.text;
  }
  EXPECT_EQ(*Parse("workspace:*")->Published(version("1.4.0-rc.1")), "1.4.0-rc.1");

  // Published refuses anything that is not a workspace reference, quoting Raw in its message.
  for (const char* text : {"^1.2.0", "npm:lodash@4"}) {
    auto p = Parse(text)->Published(target);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), std::string("specifier \"") + text + "\" is not a workspace dependency");
  }

  // Forcing a mode outside the enum reaches Published's fallback error, which also quotes Raw.
  Specifier odd = *Parse("workspace:*");
  odd.WorkspaceMode = static_cast<WorkspaceMode>(9);
  auto p = odd.Published(target);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "specifier \"workspace:*\" has an unknown workspace mode");
}

struct NameCase {
  std::string name;
  std::string message;  // "" when valid
};

// A validator returns a Status whose error() is an empty Error for a valid name, so err.ok() marks
// success and any message marks rejection.
void checkNames(Status (*validate)(std::string_view), const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = validate(c.name).error();
    if (c.message.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

TEST(ValidatePackageName, AppliesTheRegistryRule) {
  checkNames(ValidatePackageName, {
      {"lodash", ""},
      {"@scope/pkg", ""},
      {"Upper.Case", ""},
      {".hidden", ""},
      {"_under", ""},
      {"caf\u00e9", ""},
      {"a@b", ""},
      {"@a/b@c", ""},
      {std::string(214, 'a'), ""},
      {"@s/" + std::string(211, 'a'), ""},
      {"", "name is empty"},
      {std::string(215, 'a'), "name exceeds 214 bytes"},
      {"@", "scoped name must be @scope/package"},
      {"@scope", "scoped name must be @scope/package"},
      {"@scope/", "scoped name must be @scope/package"},
      {"@/pkg", "scoped name must be @scope/package"},
      {"@a/b/c", "scoped name must be @scope/package"},
      {"a/b", "unscoped name contains a slash"},
      {"/", "unscoped name contains a slash"},
      {"a:b", "name contains invalid character ':'"},
      {"a\tb", "name contains invalid character '\\t'"},
      {"a b", "name contains invalid character ' '"},
      {"a\u0085b", "name contains invalid character '\\u0085'"},
      {"a\u00a0b", "name contains invalid character '\\u00a0'"},
      {"a\u3000b", "name contains invalid character '\\u3000'"},
      {"a\x7f", "name contains invalid character '\\x7f'"},
      {std::string("a\0b", 3), "name contains invalid character '\\x00'"},
      {"a\\b", "name contains invalid character '\\\\'"},
      {"a\"b", "name contains invalid character '\"'"},
      {"a*b?", "name contains invalid character '*'"},
      {"<a>", "name contains invalid character '<'"},
      {"a|b", "name contains invalid character '|'"},
      {"@sc:ope/pkg", "name contains invalid character ':'"},
      // A name becomes a directory under node_modules: a path step would
      // put the package at node_modules itself or above it. Dots inside a
      // name, and a scope of dots (kept behind its "@"), are plain names.
      {"..", "name component \"..\" is not allowed"},
      {".", "name component \".\" is not allowed"},
      {"@scope/..", "name component \"..\" is not allowed"},
      {"@scope/.", "name component \".\" is not allowed"},
      {"...", ""},
      {"..a", ""},
      {"@../pkg", ""},
      {".:", "name contains invalid character ':'"},
  });
}

// Names with more than two parts after a scope follow the hierarchical rule, and the 214-byte
// limit is not applied to them (300 letters pass). Checks come in a fixed order: invalid
// characters and empty components are reported before a "." or ".." component.
TEST(ValidateWorkspaceName, AlsoAdmitsHierarchicalScopedNames) {
  checkNames(ValidateWorkspaceName, {
      {"lib", ""},
      {"@org/lib", ""},
      {"@org/tools/cli", ""},
      {"@org/a/b/c/d", ""},
      {"@org/" + std::string(300, 'a') + "/cli", ""},
      {"@org//cli", "hierarchical workspace name contains an empty component"},
      {"@org/cli/", "hierarchical workspace name contains an empty component"},
      {"@/a/b", "hierarchical workspace name contains an empty component"},
      {"@org/a:b/c", "name contains invalid character ':'"},
      {"@org/a b/c", "name contains invalid character ' '"},
      {"@org/a/b\u2028", "name contains invalid character '\\u2028'"},
      // Names that are not hierarchical keep the registry rule's message.
      {"", "name is empty"},
      {"a/b/c", "unscoped name contains a slash"},
      {"@org", "scoped name must be @scope/package"},
      {"@org/", "scoped name must be @scope/package"},
      {"@org/a:b", "name contains invalid character ':'"},
      // Path steps after the scope would climb out of node_modules; the
      // other rules report first.
      {"@org/../x", "name component \"..\" is not allowed"},
      {"@x/../../..", "name component \"..\" is not allowed"},
      {"@org/a/.", "name component \".\" is not allowed"},
      {"@org/../a:b", "name contains invalid character ':'"},
      {"@org/../", "hierarchical workspace name contains an empty component"},
      {"@../a/b", ""},
      {"..", "name component \"..\" is not allowed"},
      {"@org/..", "name component \"..\" is not allowed"},
  });
}

}  // namespace
}  // namespace zelk::specifier
