/*
 * Tests the script environment helpers: which variables WithholdSecrets keeps, how setEnvironment
 * replaces, drops and appends entries, how far binaryPaths walks up from a package, and how
 * scriptEnvironment builds PATH and sets its thirteen variables. The ScriptEnvironment fixture
 * parses one manifest and fills scriptVariables for a package at /w/packages/app under root /w.
 * Every scriptEnvironment test below starts from that fixture, so its expected bin directories all
 * come from that walk.
 */
#include "script/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace zelk::script {
namespace {

using Env = std::vector<std::string>;

// Only what scripts need passes; what names no known need is withheld,
// secrets with unusual names included, unless the project passes it.
TEST(WithholdSecrets, KeepsOnlyWhatScriptsNeedAndNamesTheRest) {
  // Each entry tests one rule. NPM_CONFIG_REGISTRY is withheld because the npm_ prefix check is
  // case-sensitive. npm_config__authToken is caught by the npm_config__ prefix, and the "//" entry
  // by its slashes. SSH_AUTH_SOCK, CI_JOB_JWT and SYSTEM_ACCESSTOKEN are withheld because they are
  // not npm_ names and are not on the exact list. npm_config_devdir passes because its upper-cased
  // name holds no secret word.
  Env env = {"PATH=/bin",          "NPM_TOKEN=t",        "DATABASE_URL=postgres://u:p@h/db", "PGPASSWORD=p",
             "npm_config_registry=r", "NPM_CONFIG_REGISTRY=r", "npm_config__authToken=t", "npm_config_//h/:_authToken=t",
             "TOKEN=t",            "HOME=/h",            "LC_ALL=C",          "HTTPS_PROXY=http://p",
             "CXX=g++",            "CI=true",            "SSH_AUTH_SOCK=/s",  "CI_JOB_JWT=j",
             "npm_config_devdir=/d", "MY_SETTING=1",    "SYSTEM_ACCESSTOKEN=t"};
  // MY_SETTING would be withheld as an unknown name; naming it in passed keeps it.
  Env withheld = WithholdSecrets(env, {"MY_SETTING"});
  EXPECT_EQ(env, (Env{"PATH=/bin", "npm_config_registry=r", "HOME=/h", "LC_ALL=C", "HTTPS_PROXY=http://p", "CXX=g++",
                      "CI=true", "npm_config_devdir=/d", "MY_SETTING=1"}));
  // Withheld names come back in the order they appeared in env, with the value stripped at the
  // first '='.
  EXPECT_EQ(withheld, (Env{"NPM_TOKEN", "DATABASE_URL", "PGPASSWORD", "NPM_CONFIG_REGISTRY", "npm_config__authToken",
                           "npm_config_//h/:_authToken", "TOKEN", "SSH_AUTH_SOCK", "CI_JOB_JWT", "SYSTEM_ACCESSTOKEN"}));
}

TEST(SetEnvironment, ReplacesInPlaceDropsLaterCopiesAndAppendsMissing) {
  struct Case {
    Env before;
    std::string name, value;
    Env after;
  };
  // A bare "PATH" has no '=', so hasName does not match it and "PATH=" is appended instead. PATHS
  // and XPATH differ in their prefix or their length, so neither matches. A value that itself
  // contains '=' is stored whole.
  const Case cases[] = {
      {{"A=1", "PATH=/x", "B=2", "PATH=/y", "C=3"}, "PATH", "/new", {"A=1", "PATH=/new", "B=2", "C=3"}},
      {{"A=1"}, "PATH", "/bin", {"A=1", "PATH=/bin"}},
      {{"PATHS=1", "PATH", "XPATH=2"}, "PATH", "", {"PATHS=1", "PATH", "XPATH=2", "PATH="}},
      {{"A=", "B=2"}, "A", "x=y", {"A=x=y", "B=2"}},
      {{}, "A", "", {"A="}},
  };
  for (const Case& c : cases) {
    Env env = c.before;
    setEnvironment(env, c.name, c.value);
    EXPECT_EQ(env, c.after) << c.name << "=" << c.value;
  }
}

TEST(BinaryPaths, WalksFromThePackageUpToTheRoot) {
  struct Case {
    std::string dir, root;
    std::vector<std::string> bins;
  };
  // "/w/" and "/w//" both clean to /w before the walk, so they give a single entry. With root "/",
  // every absolute directory lies within it, and the walk ends when d reaches "/".
  const Case cases[] = {
      {"/w/packages/app", "/w",
       {"/w/packages/app/node_modules/.bin", "/w/packages/node_modules/.bin", "/w/node_modules/.bin"}},
      {"/w", "/w", {"/w/node_modules/.bin"}},
      {"/w/", "/w//", {"/w/node_modules/.bin"}},
      {"/elsewhere/pkg", "/w", {"/elsewhere/pkg/node_modules/.bin"}},
      // A sibling whose name merely starts like the root is outside it.
      {"/wx/pkg", "/w", {"/wx/pkg/node_modules/.bin"}},
      {"/a/b", "/", {"/a/b/node_modules/.bin", "/a/node_modules/.bin", "/node_modules/.bin"}},
  };
  for (const Case& c : cases) EXPECT_EQ(binaryPaths(c.dir, c.root), c.bins) << c.dir << " in " << c.root;
}

class ScriptEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = manifest::Parse("/w/packages/app/package.json", R"({"name":"@s/app","version":"1.2.3-rc.1+b"})");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = *m;
    v_.root = "/w";
    v_.dir = "/w/packages/app";
    v_.initCwd = "/home/u";
    v_.operation = "run-script";
    v_.event = "test";
    v_.command = "jest";
    v_.execPath = "/usr/bin/zelk";
    v_.userAgent = "zelk/0.1.0";
    v_.manifest = m_.get();
  }
  manifest::ManifestPtr m_;
  scriptVariables v_;
};

// npm_command and PATH are replaced where they stand. The names that are missing are appended in
// byte order, where upper-case letters sort before 'n', so INIT_CWD, PWD and ZELK_WORKSPACE_ROOT
// come before the npm_* names.
TEST_F(ScriptEnvironment, SetsTheThirteenVariablesInNameOrder) {
  Env env = scriptEnvironment({"HOME=/home/u", "PATH=/usr/bin:/bin", "npm_command=old", "TERM=x"}, v_);
  const std::string bins = "/w/packages/app/node_modules/.bin:/w/packages/node_modules/.bin:/w/node_modules/.bin";
  EXPECT_EQ(env, (Env{
                     "HOME=/home/u",
                     "PATH=" + bins + ":/usr/bin:/bin",
                     "npm_command=run-script",
                     "TERM=x",
                     "INIT_CWD=/home/u",
                     "PWD=/w/packages/app",
                     "ZELK_WORKSPACE_ROOT=/w",
                     "npm_config_local_prefix=/w",
                     "npm_config_user_agent=zelk/0.1.0",
                     "npm_execpath=/usr/bin/zelk",
                     "npm_lifecycle_event=test",
                     "npm_lifecycle_script=jest",
                     "npm_package_json=/w/packages/app/package.json",
                     "npm_package_name=@s/app",
                     "npm_package_version=1.2.3-rc.1+b",
                 }));
}

// lookupEnvironment returns the first PATH, so only /first forms the tail. setEnvironment then
// drops the second copy, and /second vanishes.
TEST_F(ScriptEnvironment, FirstPathEntrySuppliesTheTailAndKeepsItsPlace) {
  Env env = scriptEnvironment({"A=1", "PATH=/first", "B=2", "PATH=/second"}, v_);
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[0], "A=1");
  EXPECT_EQ(env[1], "PATH=/w/packages/app/node_modules/.bin:/w/packages/node_modules/.bin:/w/node_modules/.bin:/first");
  EXPECT_EQ(env[2], "B=2");
  for (size_t i = 3; i < env.size(); ++i) EXPECT_FALSE(env[i].starts_with("PATH=")) << env[i];
}

// With no PATH, the new PATH is appended after INIT_CWD in name order. An empty inherited PATH
// adds no trailing ':' and is replaced at index 1.
TEST_F(ScriptEnvironment, WithoutInheritedPathOnlyTheBinDirectoriesAreAppended) {
  const std::string bins = "PATH=/w/packages/app/node_modules/.bin:/w/packages/node_modules/.bin:/w/node_modules/.bin";
  for (const Env& base : {Env{"A=1"}, Env{"A=1", "PATH="}}) {
    Env env = scriptEnvironment(base, v_);
    int paths = 0;
    for (const std::string& e : env) paths += e.starts_with("PATH=");
    EXPECT_EQ(paths, 1);
    if (base.size() == 1) {
      EXPECT_EQ(env[1], "INIT_CWD=/home/u");
      EXPECT_EQ(env[2], bins);
    } else {
      EXPECT_EQ(env[1], bins);
    }
  }
}

TEST_F(ScriptEnvironment, ManifestWithoutNameOrVersionGivesEmptyValues) {
  auto m = manifest::Parse("/w/package.json", "{}");
  ASSERT_TRUE(m.ok());
  v_.manifest = m->get();
  Env env = scriptEnvironment({}, v_);
  // An absent version yields an empty string rather than a missing variable.
  EXPECT_NE(std::find(env.begin(), env.end(), "npm_package_version="), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "npm_package_name="), env.end());
}

}  // namespace
}  // namespace zelk::script
