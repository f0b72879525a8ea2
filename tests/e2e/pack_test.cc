// zelk pack as a user runs it: reports, options, workspaces, scripts, and
// tarballs that npm, node and tar accept.

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>

#include "harness.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

// Result of sh. code stays -1 when popen fails or the command did not exit normally (a signal, for
// instance). out holds standard output and standard error interleaved.
struct Shell {
  int code = -1;
  std::string out;
};

// Runs a shell command in dir with stderr folded into the output.
Shell sh(const std::string& command, const std::string& dir) {
  // The command runs in a subshell so that 2>&1 applies to every part of a compound command such
  // as "a && b", not only to its last part.
  std::string full = "cd '" + dir + "' && (" + command + ") 2>&1";
  Shell s;
  FILE* p = ::popen(full.c_str(), "r");
  // On failure s keeps code -1 and an empty out, so a caller that compares code with 0 sees a
  // failure.
  if (p == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
  // pclose waits for the child and returns its wait status. WIFEXITED screens out a death by
  // signal, which becomes -1.
  int status = ::pclose(p);
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

// Only trailing newlines and spaces go, so the newline that ends a command's output (python's
// print, for example) drops off before the value is spliced into an expected string.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// npm kept off the network and away from the user's own cache and files.
std::string npmEnv(const TempTree& t) {
  // Variable assignments set in front of an npm command in sh. Cache and user config point inside
  // the temp tree, offline keeps npm from fetching, and notifier, audit and fund are off so no
  // extra text mixes into a --json report. The trailing space lets the command follow directly.
  return "npm_config_cache='" + t.path("npm-cache") + "' npm_config_userconfig='" + t.path("npmrc") +
         "' npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false npm_config_offline=true ";
}

// Both tools are needed because the interop tests run node on what npm installed. std::system
// returns 0 only when both lookups succeed.
bool haveNpm() { return std::system("command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1") == 0; }

// Binary mode, so the repeat-pack check below compares the tarball byte for byte.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks the text report: one row per packed file, with its size right-aligned in ten columns,
// then the filename, size, unpacked, integrity and path lines. The compact manifest is packed
// re-serialized with two-space indents and a final newline, which is 43 bytes. So the rows read "
// 1234  index.js" and "        43  package.json", and unpacked is 1234 + 43 = 1277.
TEST(Pack, TextReportNamesEveryFileAndTheArtifact) {
  TempTree t;
  const std::string manifest = R"({"name":"demo","version":"1.2.3"})";
  t.write("package.json", manifest);
  // 1234 bytes, which gives the four-digit size row checked below.
  t.write("index.js", std::string(1234, 'x'));
  Outcome o = runZelk({"pack"}, t.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::string artifact = t.path("demo-1.2.3.tgz");
  ASSERT_TRUE(t.exists("demo-1.2.3.tgz"));
  std::string packedManifest = "{\n  \"name\": \"demo\",\n  \"version\": \"1.2.3\"\n}\n";
  std::string size = std::to_string(fs::file_size(artifact));
  // Integrity computed apart from zelk: the SHA-512 of the whole tarball, base64-encoded and
  // prefixed "sha512-", with print's newline trimmed.
  std::string integrity =
      "sha512-" + trimmed(sh("python3 -c 'import base64, hashlib, sys; "
                             "print(base64.b64encode(hashlib.sha512(open(sys.argv[1], \"rb\").read()).digest()).decode())' "
                             "demo-1.2.3.tgz",
                             t.path())
                              .out);
  EXPECT_EQ(o.out, "demo@1.2.3\n"
                   "      1234  index.js\n"
                   "        " + std::to_string(packedManifest.size()) + "  package.json\n"
                   "filename: demo-1.2.3.tgz\n"
                   "size: " + size + "\n"
                   "unpacked: " + std::to_string(1234 + packedManifest.size()) + "\n"
                   "integrity: " + integrity + "\n"
                   "path: " + artifact + "\n");
  // The entry sits under the package/ prefix and holds the re-serialized manifest, not the compact
  // text that was written.
  EXPECT_EQ(sh("tar -xzOf demo-1.2.3.tgz package/package.json", t.path()).out, packedManifest);

  // Packing again gives the same bytes.
  std::string first = readAll(artifact);
  ASSERT_EQ(runZelk({"pack"}, t.path()).code, 0);
  // The second run writes the same demo-1.2.3.tgz path, so this compares the new bytes with the
  // old.
  EXPECT_EQ(readAll(artifact), first);
}

// A file name cannot fake lines of the listing, and a manifest that is
// no regular file is refused at once instead of hanging or filling memory.
TEST(Pack, HostileFileNames) {
  TempTree t;
  t.write("package.json", R"({"name":"demo","version":"1.2.3"})");
  // The name embeds a newline followed by text shaped like a listing row of a one-byte file.
  t.write("a\n         1  fake.js", "x");
  // The name embeds an ESC control sequence.
  t.write("b\x1b[2Kc.js", "y");
  Outcome o = runZelk({"pack", "--dry-run"}, t.path());
  ASSERT_EQ(o.code, 0) << o.err;
  // A name with control characters is printed quoted, with C-style escapes, so the forged row
  // stays inside one quoted entry. Each file is one byte, hence the size 1.
  EXPECT_THAT(o.out, HasSubstr("\n         1  \"a\\n         1  fake.js\"\n"));
  EXPECT_THAT(o.out, HasSubstr("\n         1  \"b\\x1b[2Kc.js\"\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("\n         1  fake.js")));

  // A FIFO would block a reader that waits for a writer, and /dev/zero yields zero bytes without
  // end. Both must fail at once with status 1 and a message naming the path.
  for (const std::string special : {"fifo", "zero"}) {
    // A fresh tree per case, so the FIFO and the link never compete for the same package.json
    // path.
    TempTree p;
    if (special == "fifo") {
      ASSERT_EQ(::mkfifo(p.path("package.json").c_str(), 0644), 0);
    } else {
      fs::create_symlink("/dev/zero", p.path("package.json"));
    }
    Outcome refused = runZelk({"pack"}, p.path());
    EXPECT_EQ(refused.code, 1) << special;
    EXPECT_THAT(refused.err, HasSubstr(p.path("package.json") + " is not a regular file")) << special;
  }
}

TEST(Pack, DryRunJsonAndDestination) {
  TempTree t;
  t.write("pkg/package.json", R"({"name":"@scope/demo","version":"1.0.0-rc.1"})");
  Outcome dry = runZelk({"pack", "--dry-run", "--json", "pkg"}, t.path());
  ASSERT_EQ(dry.code, 0) << dry.err;
  // Even one package is reported as an array. The filename drops "@" and turns "/" into "-":
  // "@scope/demo" at "1.0.0-rc.1" gives "scope-demo-1.0.0-rc.1.tgz".
  EXPECT_THAT(dry.out, ::testing::StartsWith("[\n  {\n    \"name\": \"@scope/demo\",\n    \"version\": \"1.0.0-rc.1\",\n"
                                             "    \"filename\": \"scope-demo-1.0.0-rc.1.tgz\",\n    \"size\": "));
  // A dry run reports no absolute artifact path.
  EXPECT_THAT(dry.out, Not(HasSubstr("\"path\": \"/")));
  EXPECT_THAT(dry.out, HasSubstr("\"shasum\": \""));
  // The root still holds only pkg, so the dry run wrote nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root()), fs::directory_iterator()), 1);

  // A relative destination is taken from the working directory, not from
  // the package directory.
  Outcome o = runZelk({"pack", "pkg", "--destination", "dist"}, t.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(t.exists("dist/scope-demo-1.0.0-rc.1.tgz"));
  EXPECT_THAT(o.out, HasSubstr("path: " + t.path("dist/scope-demo-1.0.0-rc.1.tgz") + "\n"));
}

// Usage errors exit with 2 and end with the help hint. A missing manifest is status 1 with no
// hint.
TEST(Pack, UsageErrors) {
  TempTree t;
  struct row {
    std::vector<std::string> args;
    std::string message;
  };
  // Covered cases: a flag given last with no value, an empty separate value, an empty value after
  // "=", two directories, and an unknown option quoted in the message.
  const std::vector<row> rows = {
      {{"pack", "--filter"}, "--filter requires a value"},
      {{"pack", "--destination", ""}, "--destination requires a non-empty value"},
      {{"pack", "--filter="}, "--filter requires a non-empty value"},
      {{"pack", "a", "b"}, "pack accepts at most one directory"},
      {{"pack", "--bogus"}, "unknown pack option \"--bogus\""},
  };
  for (const row& r : rows) {
    Outcome o = runZelk(r.args, t.path());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "zelk: error: " + r.message + "\nzelk: hint: run 'zelk pack --help' for usage\n");
  }
  // The tree is empty, so the upward search fails and the message names the directory it started
  // from.
  Outcome none = runZelk({"pack"}, t.path());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zelk: error: no package.json found from " + t.path() + "\n");
}

TEST(Pack, MonorepoSelection) {
  TempTree t;
  // Copied into the temp tree so that packing never writes into the source fixtures.
  fs::copy(fs::path(ZELK_SOURCE_DIR) / "tests/fixtures/registry/projects/monorepo", t.root(),
           fs::copy_options::recursive);
  Outcome lib = runZelk({"pack", "--filter", "lib", "--json", "--destination", "out"}, t.path());
  ASSERT_EQ(lib.code, 0) << lib.err;
  EXPECT_THAT(lib.out, HasSubstr("\"filename\": \"lib-1.0.0.tgz\""));
  EXPECT_TRUE(t.exists("out/lib-1.0.0.tgz"));

  // The private app stops the whole selection before anything is written.
  Outcome all = runZelk({"pack", "-r", "--destination", "all"}, t.path());
  EXPECT_EQ(all.code, 1);
  // No output and no destination directory: the private check runs before any write.
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "zelk: error: package \"app\" is private and cannot be packed\n");
  EXPECT_FALSE(t.exists("all"));

  // Run inside a member directory, pack packs that member rather than the workspace root.
  Outcome member = runZelk({"pack", "--dry-run"}, t.path("packages/lib"));
  ASSERT_EQ(member.code, 0) << member.err;
  EXPECT_THAT(member.out, ::testing::StartsWith("lib@1.0.0\n"));

  // A brace pattern over package paths is accepted as a filter.
  Outcome braces = runZelk({"pack", "--dry-run", "--filter", "packages/{lib,x}"}, t.path());
  EXPECT_EQ(braces.code, 0) << braces.err;
  Outcome none = runZelk({"pack", "--dry-run", "--filter", "nothing"}, t.path());
  EXPECT_EQ(none.err, "zelk: error: filter \"nothing\" matched no workspace packages\n");
}

// Each lifecycle script's output, even a plain echo to standard output, ends up on zelk's standard
// error. Standard output carries only the report.
TEST(Pack, ScriptsWriteToStandardErrorOnly) {
  TempTree t;
  t.write("package.json", R"({"name":"p","version":"1.0.0","scripts":{
    "prepack":"echo from-prepack","prepare":"echo from-prepare >&2","postpack":"echo from-postpack"}})");
  Outcome o = runZelk({"pack"}, t.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("p@1.0.0\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("from-")));
  EXPECT_THAT(o.err, HasSubstr("from-prepack\n"));
  EXPECT_THAT(o.err, HasSubstr("from-prepare\n"));
  EXPECT_THAT(o.err, HasSubstr("from-postpack\n"));

  t.write("package.json", R"({"name":"p","version":"1.0.0","scripts":{"prepack":"exit 7"}})");
  // The failing prepack's exit status 7 becomes zelk's own.
  EXPECT_EQ(runZelk({"pack"}, t.path()).code, 7);
}

TEST(PackInterop, NpmInstallsTheTarballAndNodeRunsIt) {
  if (!haveNpm()) GTEST_SKIP() << "npm is not installed";
  TempTree t;
  // "deep/" (5) + 60 + "/" (1) + 48 = 114 bytes, and "/long.js" adds 8 for 122. That is over the
  // 100-byte name field of a ustar header.
  const std::string longDir = "deep/" + std::string(60, 'd') + "/" + std::string(48, 'e');
  const std::string longPath = longDir + "/long.js";  // 130 bytes with package/
  ASSERT_EQ(("package/" + longPath).size(), 130u);
  t.write("src/package.json", R"({"name":"@zelk-e2e/tool","version":"1.0.0","main":"index.js",
    "bin":{"tool":"bin/tool.js"}})");
  t.write("src/index.js", "module.exports = { answer: 42, long: require('./" + longPath + "') };\n");
  t.write("src/bin/tool.js", "#!/usr/bin/env node\nconsole.log('tool ran');\n");
  // An empty file must survive packing and installing.
  t.write("src/empty.txt", "");
  t.write("src/" + longPath, "module.exports = 'long';\n");
  // Non-ASCII UTF-8 names for both a directory and a file.
  t.write("src/donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.txt", "accent\n");
  Outcome packed = runZelk({"pack", "src", "--destination", "art"}, t.path());
  ASSERT_EQ(packed.code, 0) << packed.err;
  const std::string tgz = t.path("art/zelk-e2e-tool-1.0.0.tgz");

  // TZ=UTC makes tar -tv print the stored time in UTC, so the fixed time in the regex matches on
  // any host.
  Shell list = sh("TZ=UTC tar -tvzf '" + tgz + "'", t.path());
  ASSERT_EQ(list.code, 0) << list.out;
  std::istringstream lines(list.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Every entry is owned by 0/0, has mode 644 or 755, carries the same fixed timestamp and lies
    // under package/.
    EXPECT_THAT(line, ::testing::MatchesRegex("-rw(-r--r--|xr-xr-x) 0/0 +[0-9]+ 1985-10-26 08:15 package/.*")) << line;
  }
  // Six files: package.json, index.js, bin/tool.js, empty.txt, long.js and the accented text file.
  EXPECT_EQ(count, 6);
  EXPECT_THAT(list.out, HasSubstr("-rwxr-xr-x 0/0"));

  t.write("consumer/package.json", R"({"name":"consumer","version":"1.0.0","private":true})");
  // --no-save leaves the consumer's manifest as written.
  Shell install = sh(npmEnv(t) + "npm install --no-save '" + tgz + "'", t.path("consumer"));
  ASSERT_EQ(install.code, 0) << install.out;
  // require resolves main and through it the long nested path, so both the 42 and the "long" must
  // come back.
  Shell required = sh("node -e \"const m = require('@zelk-e2e/tool'); console.log(m.answer, m.long)\"",
                      t.path("consumer"));
  EXPECT_EQ(required.out, "42 long\n");
  // Running the link npm made in .bin needs the bin target to be executable in the tarball.
  EXPECT_EQ(sh("./node_modules/.bin/tool", t.path("consumer")).out, "tool ran\n");
  EXPECT_TRUE(t.exists("consumer/node_modules/@zelk-e2e/tool/empty.txt"));
  EXPECT_EQ(t.read("consumer/node_modules/@zelk-e2e/tool/donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.txt"), "accent\n");
}

// The paths of a pack --dry-run --json report, in order.
std::vector<std::string> reportedPaths(const std::string& json) {
  // Scans for each "path": " key in order and takes the text up to the next quote, with no
  // unescaping. Input with no key gives an empty vector.
  std::vector<std::string> out;
  const std::string key = "\"path\": \"";
  // at has moved past the key, so the next find starts after the current match and never returns
  // it again.
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    out.push_back(json.substr(at, json.find('"', at) - at));
  }
  return out;
}

// Each case compares zelk's dry-run path list with npm's, in order. Cases cover a files allow-list
// with a nested .npmignore, .npmignore patterns and default exclusions, and .gitignore used at two
// levels.
TEST(PackInterop, FileListsMatchNpm) {
  if (!haveNpm()) GTEST_SKIP() << "npm is not installed";
  struct package {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const std::vector<package> packages = {
      {"allow-list with bin",
       {{"package.json", R"({"name":"a","version":"1.0.0","main":"index.js","bin":{"a":"bin/a.js"},
           "files":["index.js","bin","lib"]})"},
        {"index.js", "1"}, {"bin/a.js", "2"}, {"lib/x.js", ""}, {"lib/sub/y.js", ""}, {"src/z.js", ""},
        {"README.md", ""}, {"LICENSE", ""}, {".npmrc", ""}, {"lib/.npmignore", "y.js\n"}}},
      {"npmignore, exclusions and nesting",
       {{"package.json", R"({"name":"b","version":"1.0.0","main":"lib/index.js"})"},
        {".npmignore", "*.map\n/dist\ntest\n.env\n"}, {"lib/index.js", ""}, {"lib/sub/a.js", ""},
        {"lib/sub/b.map", ""}, {"src/dist/y.js", ""}, {"dist/z.js", ""}, {"docs/guide.md", ""},
        {"node_modules/x/i.js", ""}, {".git/HEAD", ""}, {"test/t.js", ""}, {"a.orig", ""}, {".env", ""},
        {"package-lock.json", "{}"}, {"licence.txt", ""}, {"readme-internal.md", ""},
        {"x.tgz", ""}, {"npm-debug.log.1", ""}, {"zelk.lock", "{}"}}},
      {"gitignore only",
       {{"package.json", R"({"name":"c","version":"1.0.0"})"}, {".gitignore", "build\n*.log\n"},
        {"index.js", ""}, {"build/out.js", ""}, {"a.log", ""}, {"sub/.gitignore", "secret.js\n"},
        {"sub/secret.js", ""}, {"sub/ok.js", ""}}},
  };
  // zelk never packs its own lockfile, npm debug logs or tarballs; npm
  // (which does not know zelk.lock and no longer excludes the others) does.
  const std::set<std::string> onlyNpm = {"zelk.lock", "npm-debug.log.1", "x.tgz"};
  for (const package& p : packages) {
    SCOPED_TRACE(p.name);
    TempTree t;
    // The package goes under pkg/, so the npm cache and npmrc from npmEnv sit beside it rather
    // than inside the packed directory.
    for (const auto& [path, content] : p.files) t.write("pkg/" + path, content);
    Outcome z = runZelk({"pack", "--dry-run", "--json"}, t.path("pkg"));
    ASSERT_EQ(z.code, 0) << z.err;
    // stderr is discarded, so only the JSON reaches out for reportedPaths.
    Shell n = sh(npmEnv(t) + "npm pack --dry-run --json --ignore-scripts 2>/dev/null", t.path("pkg"));
    ASSERT_EQ(n.code, 0) << n.out;
    std::vector<std::string> zelkPaths = reportedPaths(z.out);
    std::vector<std::string> npmPaths;
    for (const std::string& path : reportedPaths(n.out)) {
      // Entries that only npm packs are dropped before comparing.
      if (!onlyNpm.contains(path)) npmPaths.push_back(path);
    }
    // Vectors compare element by element, so the order has to agree as well.
    EXPECT_EQ(zelkPaths, npmPaths);
  }
  // Modes: npm reports what the disk says; zelk makes bin targets
  // executable in the report as in the archive.
  TempTree t;
  // Written at the root of a fresh tree, where zelk alone is run.
  for (const auto& [path, content] : packages[0].files) t.write(path, content);
  // bin/a.js holds "2", so its size is 1. Mode 493 is 0755 in octal, even though the file was
  // written without an execute bit.
  EXPECT_THAT(runZelk({"pack", "--dry-run", "--json"}, t.path()).out,
              HasSubstr("\"path\": \"bin/a.js\",\n        \"size\": 1,\n        \"mode\": 493"));
}

// Real published packages, unpacked and packed again: the same file list
// as npm's (main without an extension, bin strings and objects and files
// lists are among them).
TEST(PackInterop, RealPackagesMatchNpm) {
  // Each fixture tarball is extracted with --strip-components=1, which removes its leading
  // directory so the files land directly in pkg.
  if (!haveNpm()) GTEST_SKIP() << "npm is not installed";
  const std::vector<std::string> tarballs = {
      "braces/-/braces-3.0.3.tgz",          "@babel/parser/-/parser-7.29.20.tgz",
      "esbuild/-/esbuild-0.20.2.tgz",       "utils-merge/-/utils-merge-1.0.1.tgz",
      "cookie-signature/-/cookie-signature-1.0.7.tgz", "debug/-/debug-4.4.3.tgz",
  };
  for (const std::string& tarball : tarballs) {
    SCOPED_TRACE(tarball);
    TempTree t;
    std::string source = (fs::path(ZELK_SOURCE_DIR) / "tests/fixtures/registry/tarballs" / tarball).string();
    fs::create_directories(t.path("pkg"));
    ASSERT_EQ(sh("tar -xzf '" + source + "' -C pkg --strip-components=1", t.path()).code, 0);
    Outcome z = runZelk({"pack", "--dry-run", "--json"}, t.path("pkg"));
    ASSERT_EQ(z.code, 0) << z.err;
    Shell n = sh(npmEnv(t) + "npm pack --dry-run --json --ignore-scripts 2>/dev/null", t.path("pkg"));
    ASSERT_EQ(n.code, 0) << n.out;
    // Only the "files" entries: the manifest of the report has paths too.
    auto files = [](const std::string& json) {
      size_t from = json.find("\"files\": [");
      return reportedPaths(json.substr(from, json.find("]", from) - from));
    };
    EXPECT_EQ(files(z.out), files(n.out));
    // Guards against the equality passing because both lists came out empty.
    EXPECT_FALSE(files(z.out).empty());
  }
}

}  // namespace
}  // namespace zelk::e2e
