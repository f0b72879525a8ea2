#include "registry/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::registry {
namespace {

Lookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

platform::URL url(std::string_view text) { return *platform::ParseURL(text); }

std::string parseError(std::string_view text, const Lookup& lookup = env({})) {
  auto config = ParseConfig(text, lookup);
  return config.ok() ? std::string() : config.error().Message();
}

TEST(ParseConfig, Errors) {
  struct {
    std::string text, want;
  } cases[] = {
      {"# comment\n\nnoequals\n", ".npmrc line 3: expected key=value"},
      {"registry=ftp://r.test/", ".npmrc line 1: registry: unsupported URL scheme \"ftp\""},
      {"registry=/relative", ".npmrc line 1: registry: expected an absolute HTTP(S) URL"},
      {"registry=https://u:p@r.test/", ".npmrc line 1: registry: registry URL must not contain user information"},
      {"@:registry=https://r.test/", ".npmrc line 1: invalid registry scope \"@\""},
      {"@a/b:registry=https://r.test/", ".npmrc line 1: invalid registry scope \"@a/b\""},
      {"@a:registry=nope", ".npmrc line 1: scope registry: expected an absolute HTTP(S) URL"},
      {"_authToken=", ".npmrc line 1: auth token is empty"},
      {"node-linker=pnp", ".npmrc line 1: node-linker: expected isolated or hoisted, got \"pnp\""},
      {"_authToken=${EMPTY}", ".npmrc line 1: auth token is empty"},
      {"//r.test/:_authToken=''", ".npmrc line 1: auth token is empty"},
      {"//:_authToken=tok", ".npmrc line 1: invalid auth token registry"},
      {"unknown=${UNSET}", ".npmrc line 1: environment variable UNSET is not set"},
      {"x=${}", ".npmrc line 1: empty environment substitution"},
      {"x=${HOME", ".npmrc line 1: unterminated environment substitution"},
      {"=ignored\n;c\nx=1\r\nbad", ".npmrc line 4: expected key=value"},
      {"x=" + std::string(70000, 'a'), "read .npmrc: line too long"},
      {"hoist=no", ".npmrc line 1: hoist: expected true or false, got \"no\""},
      {"strict-ssl=0", ".npmrc line 1: strict-ssl: expected true or false, got \"0\""},
      {"fetch-retries=-1", ".npmrc line 1: fetch-retries: expected a whole number, got \"-1\""},
      {"maxsockets=0", ".npmrc line 1: maxsockets: expected a whole number above zero, got \"0\""},
      {"_auth=bm9jb2xvbg==", ".npmrc line 1: _auth is not the base64 of user:password"},
      {"//r.test/:_password=%%%", ".npmrc line 1: _password is not base64"},
      {"//r.test/:username=", ".npmrc line 1: username is empty"},
      {"https-proxy=u:secret@p.test", ".npmrc line 1: https-proxy: expected an http, https or socks proxy URL"},
      {"max-unpacked-size=lots", ".npmrc line 1: max-unpacked-size: expected a number of bytes (or with k, m or g), got \"lots\""},
      {"max-unpacked-size=0", ".npmrc line 1: max-unpacked-size: expected a number of bytes (or with k, m or g), got \"0\""},
      {"max-unpacked-size=2t", ".npmrc line 1: max-unpacked-size: expected a number of bytes (or with k, m or g), got \"2t\""},
      {"max-unpacked-size=-1k", ".npmrc line 1: max-unpacked-size: expected a number of bytes (or with k, m or g), got \"-1k\""},
      {"max-unpacked-size=99999999999999g", ".npmrc line 1: max-unpacked-size: expected a number of bytes (or with k, m or g), got \"99999999999999g\""},
      {"max-unpacked-size=k", ".npmrc line 1: max-unpacked-size: expected a number of bytes (or with k, m or g), got \"k\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text, env({{"EMPTY", ""}})), c.want) << c.text;
}

TEST(ParseConfig, RegistryAndScopes) {
  auto config = ParseConfig("registry = \"https://a.test/npm?x=1#f\"\n@a:registry='http://s.test:8080'\n", env({}));
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_TRUE(config->registrySet);
  EXPECT_EQ(config->Registry->String(), "https://a.test/npm/");
  EXPECT_EQ(config->RegistryFor("pkg").String(), "https://a.test/npm/");
  EXPECT_EQ(config->RegistryFor("@a/pkg").String(), "http://s.test:8080/");
  EXPECT_EQ(config->RegistryFor("@ab/pkg").String(), "https://a.test/npm/");
  EXPECT_EQ(config->RegistryFor("@a").String(), "https://a.test/npm/");
  // The dropped query is told of, without itself.
  ASSERT_EQ(config->Warnings.size(), 1u);
  EXPECT_EQ(config->Warnings[0],
            ".npmrc line 1: the query of registry URL https://a.test/npm/ is dropped: zelk sends no query to a registry");
  // a copy: changing it leaves the configuration alone
  platform::URL copy = config->RegistryFor("pkg");
  copy.RawPath = "/changed/";
  EXPECT_EQ(config->Registry->RawPath, "/npm/");
}

TEST(ParseConfig, MaxUnpackedSize) {
  EXPECT_FALSE(ParseConfig("", env({}))->MaxUnpackedSize);
  const std::pair<const char*, uint64_t> cases[] = {
      {"1500", 1500}, {"4k", 4096}, {"3M", 3u << 20}, {"2g", uint64_t(2) << 30}, {"1G", uint64_t(1) << 30},
  };
  for (const auto& [text, want] : cases) {
    auto config = ParseConfig(std::string("max-unpacked-size=") + text, env({}));
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(config->MaxUnpackedSize, want) << text;
  }
}

TEST(ParseConfig, ValuesAndSubstitution) {
  auto config = ParseConfig(
      "//a.test/:_authToken='\"${A}${B}\"'\n//b.test/:_authToken=$A and ${A}x\n//c.test/:_authToken=\"in 'side\"\n",
      env({{"A", "1"}, {"B", "2"}}));
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->TokenFor(url("https://a.test/p")), "12");
  EXPECT_EQ(config->TokenFor(url("https://b.test/p")), "$A and 1x");
  EXPECT_EQ(config->TokenFor(url("https://c.test/p")), "in 'side");
}

TEST(ParseConfig, CredentialMatching) {
  auto config = ParseConfig(
      "//h.test/:_authToken=root\n"
      "//h.test/npm:_authToken=npm\n"
      "//other.test/x/:_authToken=old\n"
      "//OTHER.test/x/:_authToken=new\n",
      env({}));
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config->Credentials.size(), 3u);
  EXPECT_EQ(config->Credentials[1].Path, "/npm/");
  EXPECT_EQ(config->Credentials[1].String(), "//h.test/npm/:_authToken=[REDACTED]");
  EXPECT_EQ(config->TokenFor(url("https://H.TEST/npm/pkg")), "npm");
  EXPECT_EQ(config->TokenFor(url("https://h.test/npmx/pkg")), "root");
  EXPECT_EQ(config->TokenFor(url("https://h.test:443/npm/pkg")), "");
  EXPECT_EQ(config->TokenFor(url("https://other.test/x/y")), "new");
  EXPECT_EQ(config->Credentials[2].Host, "OTHER.test");
  EXPECT_EQ(config->TokenFor(url("https://other.test/y")), "");
  // A path that leaves the prefix once decoded is not below it.
  EXPECT_EQ(config->TokenFor(url("https://h.test/npm/%2e%2e/other/")), "root");
  EXPECT_EQ(config->TokenFor(url("https://h.test/npm/%2E%2E/%2e%2e/x")), "root");
  EXPECT_EQ(config->TokenFor(url("https://other.test/x/%2e%2e/y")), "");
  EXPECT_EQ(config->TokenFor(url("https://other.test/x/%2e/y")), "new");
  EXPECT_EQ(config->sortedCredentialSecrets(), (std::vector<std::string>{"root", "npm", "new"}));
}

TEST(ParseConfig, BareTokenFollowsTheLastRegistryLine) {
  auto config = ParseConfig("_authToken=bare\nregistry=https://a.test/\nregistry=https://b.test/r/\n", env({}));
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config->Credentials.size(), 1u);
  EXPECT_EQ(config->Credentials[0].Host, "b.test");
  EXPECT_EQ(config->Credentials[0].Path, "/r/");
  EXPECT_TRUE(config->Credentials[0].global());
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::Make("", "zelk-config-*");
    ASSERT_TRUE(dir.ok());
    root_.emplace(std::move(*dir));
    home = platform::Join(root_->Path(), "home");
    project = platform::Join(root_->Path(), "work/project");
    ASSERT_TRUE(platform::MkdirAll(home, 0755).ok());
    ASSERT_TRUE(platform::MkdirAll(project, 0755).ok());
  }
  void write(const std::string& dir, std::string_view text) {
    ASSERT_TRUE(platform::WriteFile(platform::Join(dir, ".npmrc"), text, 0644).ok());
  }
  std::optional<platform::TempDir> root_;
  std::string home, project;
};

TEST_F(LoadConfigTest, PrecedenceAndRetargeting) {
  write(home, "registry=https://a.test/\n//u.test/:_authToken=user\n");
  write(project, "_authToken=bare\n@s:registry=https://s.test/\n");
  auto config = LoadConfig(project, {"HOME=" + home, "IGNORED"});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Registry->String(), "https://a.test/");
  EXPECT_EQ(config->TokenFor(url("https://a.test/pkg")), "bare");
  EXPECT_EQ(config->TokenFor(url("https://u.test/pkg")), "user");
  EXPECT_EQ(config->RegistryFor("@s/x").String(), "https://s.test/");

  auto overridden = LoadConfig(project, {"HOME=" + home, "NPM_CONFIG_REGISTRY=https://c.test/c"});
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->Registry->String(), "https://c.test/c/");
  EXPECT_EQ(overridden->TokenFor(url("https://c.test/c/pkg")), "bare");
  EXPECT_EQ(overridden->TokenFor(url("https://a.test/pkg")), "");

  auto bad = LoadConfig(project, {"NPM_CONFIG_REGISTRY=ftp://x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "NPM_CONFIG_REGISTRY: unsupported URL scheme \"ftp\"");
}

// Pattern lists: "key=glob" sets one, "key[]=glob" lines add up within a
// file, and a later file's list replaces an earlier one's whole.
TEST_F(LoadConfigTest, HoistSettingsAsListsPerFile) {
  write(home, "hoist=false\nhoist-pattern[]=*eslint*\nhoist-pattern[]=*babel*\npublic-hoist-pattern=*types*\n");
  write(project, "public-hoist-pattern[]=a\npublic-hoist-pattern[]=b\n");
  auto config = LoadConfig(project, {"HOME=" + home});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Hoist, std::optional<bool>(false));
  EXPECT_EQ(config->HoistPattern, (std::vector<std::string>{"*eslint*", "*babel*"}));
  EXPECT_EQ(config->PublicHoistPattern, (std::vector<std::string>{"a", "b"}));

  write(project, "hoist=true\nhoist-pattern[]=x\nhoist-pattern=\n");
  config = LoadConfig(project, {"HOME=" + home});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Hoist, std::optional<bool>(true));
  EXPECT_EQ(config->HoistPattern, std::vector<std::string>{});
  EXPECT_EQ(config->PublicHoistPattern, std::vector<std::string>{"*types*"});
  EXPECT_FALSE(config->NodeLinker);

  write(project, "node-linker=hoisted\n");
  config = LoadConfig(project, {"HOME=" + home});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->NodeLinker, std::optional<std::string>("hoisted"));

  auto none = ParseConfig("registry=https://a.test/\n", env({}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Hoist || none->HoistPattern || none->PublicHoistPattern);
}

TEST_F(LoadConfigTest, UserConfigVariableNamesTheUserFile) {
  std::string ci = platform::Join(root_->Path(), "ci");
  ASSERT_TRUE(platform::MkdirAll(ci, 0755).ok());
  write(home, "//r.test/:_authToken=home\n");
  write(ci, "//r.test/:_authToken=ci\n");
  auto config = LoadConfig(project, {"HOME=" + home, "NPM_CONFIG_USERCONFIG=" + platform::Join(ci, ".npmrc")});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->TokenFor(url("https://r.test/x")), "ci");
  auto empty = LoadConfig(project, {"HOME=" + home, "NPM_CONFIG_USERCONFIG="});
  EXPECT_EQ(empty->TokenFor(url("https://r.test/x")), "home");
}

TEST_F(LoadConfigTest, ProjectFileSearchAndErrors) {
  // found in a directory above the project, owned by this user
  write(platform::Join(root_->Path(), "work"), "registry=https://above.test/\n");
  auto config = LoadConfig(project, {});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Registry->String(), "https://above.test/");
  // the project's own file wins, and variables come from the list only
  write(project, "registry=${R}\n");
  auto missing = LoadConfig(project, {});
  ASSERT_FALSE(missing.ok());
  std::string path = platform::Join(project, ".npmrc");
  EXPECT_EQ(missing.error().Message(), "parse " + path + ": .npmrc line 1: environment variable R is not set");
  auto set = LoadConfig(project, {"R=https://own.test"});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->Registry->String(), "https://own.test/");
}

TEST_F(LoadConfigTest, FetchTimeoutFromTheEnvironment) {
  EXPECT_EQ(LoadConfig(project, {})->FetchTimeout, std::chrono::seconds(60));
  EXPECT_EQ(LoadConfig(project, {"ZELK_FETCH_TIMEOUT=0"})->FetchTimeout, std::chrono::seconds(0));
  EXPECT_EQ(LoadConfig(project, {"ZELK_FETCH_TIMEOUT=5"})->FetchTimeout, std::chrono::seconds(5));
  for (const char* bad : {"-1", "1.5", "5s", "9999999999"}) {
    auto config = LoadConfig(project, {std::string("ZELK_FETCH_TIMEOUT=") + bad});
    ASSERT_FALSE(config.ok()) << bad;
    EXPECT_EQ(config.error().Message(),
              Sprintf("ZELK_FETCH_TIMEOUT must be a number of seconds, not %q", std::string(bad)));
  }
  EXPECT_EQ(LoadConfig(project, {})->MinimumSpeed, 1024u);
  EXPECT_EQ(LoadConfig(project, {"ZELK_FETCH_MIN_SPEED=0"})->MinimumSpeed, 0u);
  EXPECT_EQ(LoadConfig(project, {"ZELK_FETCH_MIN_SPEED=100"})->MinimumSpeed, 100u);
  auto bad = LoadConfig(project, {"ZELK_FETCH_MIN_SPEED=1k"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ZELK_FETCH_MIN_SPEED must be a number of bytes per second, not \"1k\"");
}

// A project file that is no regular file is refused instead of read.
TEST_F(LoadConfigTest, SpecialProjectFileIsRefused) {
  std::string path = platform::Join(project, ".npmrc");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto config = LoadConfig(project, {});
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(), path + " is not a regular file");
}

TEST_F(LoadConfigTest, FileAboveTheProjectMustBelongToUserOrRoot) {
  std::string above = platform::Join(root_->Path(), "work");
  write(above, "registry=https://planted.test/\n_authToken=steal\n");
  // Someone else's file above the project is not read; the project's own
  // file always is.
  uid_t stranger = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(platform::Join(above, ".npmrc").c_str(), stranger, stranger) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here";
  }
  auto config = LoadConfig(project, {});
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->registrySet);
  EXPECT_TRUE(config->Credentials.empty());
  EXPECT_EQ(nearestConfig(project), "");
  write(project, "registry=https://own.test/\n");
  ASSERT_TRUE(::chown(platform::Join(project, ".npmrc").c_str(), stranger, stranger) == 0);
  EXPECT_EQ(LoadConfig(project, {})->Registry->String(), "https://own.test/");
}

// Every key may come from npm_config_<key> in any case, "_" read as "-";
// variables win over every file, a lower-case name over the others.
TEST_F(LoadConfigTest, VariablesForEveryKey) {
  write(home, "save-prefix=~\nfetch-retries=5\n");
  write(project, "save-exact=false\nignore-scripts=false\n");
  struct {
    std::vector<std::string> environment;
    std::function<void(const Config&)> check;
  } cases[] = {
      {{}, [](const Config& c) {
         EXPECT_EQ(c.SavePrefix, "~");
         EXPECT_EQ(c.FetchRetries, 5);
         EXPECT_EQ(c.SaveExact, false);
         EXPECT_EQ(c.IgnoreScripts, false);
       }},
      {{"npm_config_ignore_scripts=true", "NPM_CONFIG_SAVE_EXACT=true", "Npm_Config_Save_Prefix="},
       [](const Config& c) {
         EXPECT_EQ(c.IgnoreScripts, true);
         EXPECT_EQ(c.SaveExact, true);
         EXPECT_EQ(c.SavePrefix, "~");  // an empty variable sets nothing
       }},
      {{"NPM_CONFIG_FETCH_RETRIES=1", "npm_config_fetch_retries=0", "npm_config_fetch_timeout=1500"},
       [](const Config& c) {
         EXPECT_EQ(c.FetchRetries, 0);
         EXPECT_EQ(c.FetchTimeout, std::chrono::seconds(2));
       }},
      {{"npm_config_registry=https://lower.test/", "NPM_CONFIG_ENGINE_STRICT=true", "npm_config_maxsockets=4"},
       [](const Config& c) {
         EXPECT_EQ(c.Registry->String(), "https://lower.test/");
         EXPECT_EQ(c.EngineStrict, true);
         EXPECT_EQ(c.MaxSockets, 4);
       }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> environment = c.environment;
    environment.push_back("HOME=" + home);
    auto config = LoadConfig(project, environment);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    c.check(*config);
  }

  auto bad = LoadConfig(project, {"npm_config_save_exact=yes"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "npm_config_save_exact: expected true or false, got \"yes\"");
}

// The global file is named by a variable and comes first; the user file
// is named by npm_config_userconfig in any case.
TEST_F(LoadConfigTest, GlobalAndUserFilesNamedByVariables) {
  std::string global = platform::Join(root_->Path(), "global");
  ASSERT_TRUE(platform::MkdirAll(global, 0755).ok());
  write(global, "registry=https://global.test/\nsave-prefix=~\n");
  write(home, "registry=https://user.test/\n");
  auto config = LoadConfig(project, {"HOME=" + home, "npm_config_globalconfig=" + platform::Join(global, ".npmrc")});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Registry->String(), "https://user.test/");
  EXPECT_EQ(config->SavePrefix, "~");
  config = LoadConfig(project, {"HOME=" + home, "npm_config_userconfig=" + platform::Join(global, ".npmrc")});
  EXPECT_EQ(config->Registry->String(), "https://global.test/");
}

// Keys zelk knows but does not honour are warned of once, wherever they
// are set; unknown keys and harmless values pass in silence.
TEST_F(LoadConfigTest, UnsupportedKeysAreWarnedOfOnce) {
  write(home, "global-style=true\nshamefully-hoist=true\nsome-future-key=1\n");
  write(project, "shamefully-hoist=true\npackage-lock=true\nglobal-style=true\nnode-linker=hoisted\n");
  auto config = LoadConfig(project, {"HOME=" + home, "npm_config_package_lock=false", "NPM_CONFIG_COLOR=false"});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Warnings, (std::vector<std::string>{"global-style is not supported by zelk and is ignored",
                                                        "shamefully-hoist is not supported by zelk and is ignored",
                                                        "package-lock is not supported by zelk and is ignored"}));
  write(home, "node-linker=isolated\nshamefully-hoist=false\n");
  write(project, "package-lock=true\n");
  EXPECT_EQ(LoadConfig(project, {"HOME=" + home})->Warnings, std::vector<std::string>{});
}

// Basic authentication per host, and every secret known for redaction.
TEST(ParseConfig, BasicAuthenticationAndSecrets) {
  auto config = ParseConfig(
      "registry=https://r.test/\n_auth=" + platform::EncodeBase64("u:p1-secret") +
          "\n//s.test/:username=ann\n//s.test/:_password=" + platform::EncodeBase64("p2-secret") +
          "\nhttps-proxy=http://me:p3-secret@proxy.test:8080\n",
      env({}));
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->AuthorizationFor(url("https://r.test/pkg")), "Basic " + platform::EncodeBase64("u:p1-secret"));
  EXPECT_EQ(config->AuthorizationFor(url("https://s.test/pkg")), "Basic " + platform::EncodeBase64("ann:p2-secret"));
  EXPECT_EQ(config->AuthorizationFor(url("https://t.test/pkg")), "");
  EXPECT_EQ(config->ProxyFor(url("https://t.test/pkg")), "http://me:p3-secret@proxy.test:8080");
  EXPECT_EQ(config->ProxyFor(url("http://t.test/pkg")), "");
  std::vector<std::string> secrets = config->sortedCredentialSecrets();
  for (const std::string& secret : {std::string("p1-secret"), std::string("p2-secret"), std::string("p3-secret"),
                                    platform::EncodeBase64("u:p1-secret"), platform::EncodeBase64("p2-secret")}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), secret), secrets.end()) << secret;
  }
}

TEST_F(LoadConfigTest, NothingConfiguredGivesTheDefault) {
  auto config = LoadConfig(project, {});
  auto builtin = NewConfig();
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(builtin.ok());
  EXPECT_TRUE(config->Credentials.empty());
  EXPECT_FALSE(config->registrySet);
  EXPECT_EQ(config->Registry.has_value(), builtin->Registry.has_value());
}

}  // namespace
}  // namespace zelk::registry
