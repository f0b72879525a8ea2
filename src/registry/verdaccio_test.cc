// The client against a real registry: verdaccio on 127.0.0.1, started by
// the project's own launcher, with packages published by npm.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "json/parse.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "registry/client.h"
#include "registry/errors.h"

namespace zelk::registry {
namespace {

// Single quotes stop all shell expansion. An embedded quote becomes '\'' (close the quote, add an
// escaped quote, reopen), so "it's" turns into 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  // The result is -1 both when popen fails and when the command ended without a normal exit, such
  // as by a signal.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string field(const std::string& lines, const std::string& name) {
  size_t at = lines.find(name + "=");
  if (at == std::string::npos) return "";
  size_t end = lines.find('\n', at);
  // When no newline follows, end is npos. The computed length is then huge, and substr clamps it
  // to the rest of the text.
  return lines.substr(at + name.size() + 1, end - at - name.size() - 1);
}

class VerdaccioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::Make("", "zelk-verdaccio-*");
    ASSERT_TRUE(dir.ok());
    root_.emplace(std::move(*dir));
    launcher_ = std::string(ZELK_SOURCE_DIR) + "/tests/registry/verdaccio";
    serverDir_ = platform::Join(root_->Path(), "server");
    // The launcher prints key=value lines on standard output. Its url and token values are read
    // below.
    auto [out, status] = run(shellQuote(launcher_) + " start " + shellQuote(serverDir_));
    // Exit status 77 from the launcher marks an environment without verdaccio, so the test is
    // skipped rather than failed.
    if (status == 77) GTEST_SKIP() << "verdaccio is not available here (no network and no cached install)";
    ASSERT_EQ(status, 0) << "the verdaccio launcher failed";
    // This is set only after a successful start, so TearDown never asks the launcher to stop a
    // server that did not start.
    started_ = true;
    url_ = field(out, "url");
    token_ = field(out, "token");
    ASSERT_FALSE(url_.empty());
    ASSERT_FALSE(token_.empty());
    hostKey_ = "//" + url_.substr(std::string("http://").size());
  }
  void TearDown() override {
    if (started_) (void)run(shellQuote(launcher_) + " stop " + shellQuote(serverDir_));
  }

  // Publishes a small package with npm.
  void publish(const std::string& name, const std::string& version) {
    // The counter gives every publish its own package directory, so repeated calls never overwrite
    // each other's files.
    std::string dir = platform::Join(root_->Path(), "pkg-" + std::to_string(published_++));
    ASSERT_TRUE(platform::MkdirAll(dir, 0755).ok());
    ASSERT_TRUE(platform::WriteFile(platform::Join(dir, "package.json"),
                                    "{\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"main\":\"index.js\"}\n", 0644).ok());
    ASSERT_TRUE(platform::WriteFile(platform::Join(dir, "index.js"), "module.exports = 1;\n", 0644).ok());
    std::string npmrc = platform::Join(root_->Path(), "npmrc");
    // The file holds the token, so it is written with mode 0600. It is rewritten on each publish
    // with the same content.
    ASSERT_TRUE(platform::WriteFile(npmrc, "registry=" + url_ + "\n" + hostKey_ + ":_authToken=" + token_ + "\n", 0600).ok());
    std::string cache = platform::Join(root_->Path(), "npm-cache");
    // The private cache directory keeps npm away from the user's own cache. All npm output is
    // discarded, so only the exit status reports failure.
    auto [out, status] = run("cd " + shellQuote(dir) + " && npm publish --userconfig " + shellQuote(npmrc) +
                             " --cache " + shellQuote(cache) + " --no-update-notifier --loglevel=error >/dev/null 2>&1");
    ASSERT_EQ(status, 0) << "npm publish " << name;
  }

  std::unique_ptr<Client> client(const std::string& npmrc) {
    // The lookup callback answers nothing for any name it is given.
    auto config = ParseConfig(npmrc, [](std::string_view) { return std::nullopt; });
    EXPECT_TRUE(config.ok()) << config.error().Message();
    return NewClient(std::move(*config));
  }

  std::optional<platform::TempDir> root_;
  std::string launcher_, serverDir_, url_, token_, hostKey_;
  bool started_ = false;
  int published_ = 0;
  // This is the default context passed to every client call in these tests.
  Context ctx;
};

// The tarball URL and integrity of one version of a metadata document.
std::pair<std::string, std::string> distOf(const std::string& document, const std::string& version) {
  // Every missing step (bad JSON, or no version, dist, tarball or integrity) gives a pair of empty
  // strings.
  auto doc = json::Parse(document);
  if (!doc.ok()) return {};
  const json::Value* versions = doc->Root().Get("versions");
  const json::Value* entry = versions ? versions->Get(version) : nullptr;
  const json::Value* dist = entry ? entry->Get("dist") : nullptr;
  if (!dist || !dist->Get("tarball") || !dist->Get("integrity")) return {};
  return {std::string(dist->Get("tarball")->String()), std::string(dist->Get("integrity")->String())};
}

TEST_F(VerdaccioTest, PublishedPackagesComeBackVerified) {
  publish("zelk-e2e-pkg", "1.0.0");
  publish("@e2e/scoped", "2.0.0");

  // This client has the registry and the token for its host, so both the authenticated and the
  // anonymous metadata requests go to the test registry.
  auto c = client("registry=" + url_ + "\n" + hostKey_ + ":_authToken=" + token_ + "\n");
  auto document = c->GetPackage(ctx, "zelk-e2e-pkg");
  ASSERT_TRUE(document.ok()) << document.error().Message();
  auto anonymous = c->GetPackageAnonymous(ctx, "zelk-e2e-pkg");
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().Message();
  auto [tarball, integrity] = distOf(*document, "1.0.0");
  ASSERT_FALSE(tarball.empty());
  auto bytes = c->Download(ctx, tarball, integrity);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The first two bytes of any gzip stream are 0x1f 0x8b, which shows the download is the
  // compressed tarball.
  EXPECT_EQ(bytes->substr(0, 2), "\x1f\x8b");
  // The digest has the right shape but the wrong value: 86 base64 characters plus "==" is 88
  // characters, the 64 bytes of a SHA-512 digest. Only the comparison can reject it, and that must
  // surface as an IntegrityError.
  EXPECT_NE(As<IntegrityError>(c->Download(ctx, tarball, "sha512-" + std::string(86, 'A') + "==").error()), nullptr);

  auto missing = c->GetPackage(ctx, "zelk-e2e-missing");
  ASSERT_FALSE(missing.ok());
  // An unknown name must come back as a RegistryError carrying the 404 status, not as a generic
  // failure.
  EXPECT_EQ(As<RegistryError>(missing.error())->StatusCode, 404);

  // A scope line sends the scoped name to the test registry although the
  // default registry is unreachable; scoped packages there need the token.
  auto scoped = client("registry=http://127.0.0.1:1/\n@e2e:registry=" + url_ + "\n" + hostKey_ + ":_authToken=" + token_ + "\n");
  // The scope line routes "@e2e/scoped" to the test registry. Reaching it at all shows the default
  // registry on port 1 was not used.
  auto scopedDocument = scoped->GetPackage(ctx, "@e2e/scoped");
  ASSERT_TRUE(scopedDocument.ok()) << scopedDocument.error().Message();
  auto [scopedTarball, scopedIntegrity] = distOf(*scopedDocument, "2.0.0");
  auto scopedBytes = scoped->Download(ctx, scopedTarball, scopedIntegrity);
  ASSERT_TRUE(scopedBytes.ok()) << scopedBytes.error().Message();
  // Without the token, the registry refuses the scoped package. The error text must not contain
  // the token, which checks that credentials are masked in messages.
  auto refused = scoped->GetPackageAnonymous(ctx, "@e2e/scoped");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().find(token_), std::string::npos);
  EXPECT_NE(As<RegistryError>(refused.error()), nullptr);
}

}  // namespace
}  // namespace zelk::registry
