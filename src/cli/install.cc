#include "cli/install.h"

#include <charconv>

#include "cli/app.h"
#include "cli/commands.h"
#include "platform/path.h"
#include "platform/self.h"
#include "process/sandbox.h"
#include "registry/client.h"
#include "registry/config.h"
#include "install/cache.h"
#include "manifest/manifest.h"
#include "resolve/types.h"
#include "source/git.h"
#include "source/sources.h"
#include "script/environment.h"
#include "script/runner.h"

namespace zelk::cli {
namespace {

// The registry client as the resolver's metadata source.
class clientRegistry final : public resolve::Registry {
 public:
  explicit clientRegistry(registry::Client& client) : client_(client) {}
  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override {
    return client_.GetPackage(ctx, name);
  }
  std::vector<std::string> Secrets() const override { return client_.secrets(); }
  std::string RegistryURL(std::string_view name) const override { return client_.Config.RegistryFor(name).String(); }
  void RequestPublishTimes() override { client_.FullMetadata = true; }

 private:
  registry::Client& client_;
};

// The registry client as the installer's archive source.
class clientDownloader final : public install::Downloader {
 public:
  explicit clientDownloader(registry::Client& client) : client_(client) {}
  Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity) override {
    return client_.Download(ctx, url, integrity);
  }
  Result<std::string> DownloadSized(const Context& ctx, std::string_view url, std::string_view integrity,
                                    const std::function<void(size_t)>& sized) override {
    return client_.Download(ctx, url, integrity, sized);
  }

 private:
  registry::Client& client_;
};

// The script runner as the installer's lifecycle runner. Dependency
// scripts get the environment without what may carry a secret, and run
// confined when the installer asks for it and the kernel can do it; each
// warning is given once per run.
class scriptLifecycle final : public install::LifecycleRunner {
 public:
  scriptLifecycle(script::Runner runner, Writer* warnings) : runner_(std::move(runner)), warnings_(warnings) {}
  Status RunPackageLifecycleEvents(const Context& ctx, const std::string& packageDir, const std::string& root,
                                   const std::string& initCwd, const std::string& operation,
                                   const std::vector<std::string>& events,
                                   const install::ScriptSandbox& sandbox) override {
    std::vector<std::string> env = runner_.Environ ? runner_.Environ() : platform::Environ();
    std::vector<std::string> withheld = script::WithholdSecrets(env);
    if (!withheld.empty() && !warnedSecrets_) {
      warnedSecrets_ = true;
      std::string names;
      for (const std::string& name : withheld) names += (names.empty() ? "" : ", ") + name;
      warn("zelk: warning: withheld from dependency scripts: " + names + "\n");
    }
    script::Runner runner = runner_;
    process::Ruleset ruleset;
    if (sandbox.Confined) {
      script::setEnvironment(env, "TMPDIR", sandbox.TempDir);
      auto made = process::NewRuleset(sandbox.Paths);
      if (made) {
        ruleset = std::move(*made);
        runner.Confine = &ruleset;
      } else if (!warnedUnconfined_) {
        warnedUnconfined_ = true;
        warn("zelk: warning: dependency scripts run unconfined: " + made.error().Message() + "\n");
      }
    }
    runner.Environ = [&env] { return env; };
    return runner.RunPackageLifecycleEvents(ctx, packageDir, root, initCwd, operation, events);
  }

 private:
  void warn(const std::string& text) {
    if (warnings_ != nullptr) (void)warnings_->Write(text);
  }

  script::Runner runner_;
  Writer* warnings_;
  bool warnedSecrets_ = false;
  bool warnedUnconfined_ = false;
};

// ZELK_SCRIPT_SANDBOX=0 lifts the confinement of dependency scripts.
bool sandboxLifted(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry == "ZELK_SCRIPT_SANDBOX=0") return true;
  }
  return false;
}

// ZELK_CONCURRENCY=n: the work done at once; 1 does one thing at a time,
// for tests and comparisons. Unset, empty or not a positive number: the
// number of cores.
int installConcurrency(const std::vector<std::string>& environment) {
  constexpr std::string_view kPrefix = "ZELK_CONCURRENCY=";
  int value = 0;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(kPrefix)) continue;
    std::string_view text = std::string_view(entry).substr(kPrefix.size());
    int parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    value = ec == std::errc() && end == text.data() + text.size() && parsed > 0 && parsed <= 1024 ? parsed : 0;
  }
  return value;
}

// A directory given on the command line, taken from the working directory.
std::string fromWorkingDir(const std::string& wd, const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  return platform::Join(wd, dir);
}

}  // namespace

Result<installArguments> parseInstallArguments(const std::vector<std::string>& args) {
  installArguments out;
  install::Options& o = out.options;
  bool modeSet = false;
  auto setMode = [&](resolve::Mode mode) -> Status {
    if (modeSet) return UsageErrorf("lockfile mode options are mutually exclusive");
    modeSet = true;
    o.Mode = mode;
    return Ok();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--frozen-lockfile") {
      ZELK_TRY(setMode(resolve::Mode::Frozen));
    } else if (arg == "--lockfile-only") {
      ZELK_TRY(setMode(resolve::Mode::LockfileOnly));
    } else if (arg == "--no-lockfile") {
      ZELK_TRY(setMode(resolve::Mode::NoLockfile));
    } else if (arg == "--offline") {
      o.Offline = true;
    } else if (arg == "--ignore-scripts") {
      o.IgnoreScripts = true;
    } else if (arg == "--force") {
      o.Force = true;
    } else if (arg == "--copy") {
      o.Copy = true;
    } else if (arg == "--json") {
      out.json = true;
    } else if (arg == "--cache" || arg.starts_with("--cache=")) {
      std::string value;
      if (arg == "--cache") {
        if (i + 1 < args.size()) value = args[++i];
      } else {
        value = arg.substr(8);
      }
      if (value.empty()) return UsageErrorf("--cache requires a non-empty value");
      o.CacheDir = std::move(value);
    } else if (arg.empty()) {
      continue;
    } else if (arg[0] == '-') {
      return UsageErrorf("unknown install option %q", arg);
    } else if (!o.Dir.empty()) {
      return UsageErrorf("install accepts at most one directory");
    } else {
      o.Dir = arg;
    }
  }
  return out;
}

Error runInstall(App& app, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parseInstallArguments(args);
  if (!parsed) return parsed.error();
  install::Options& o = parsed->options;
  auto wd = app.getwd();
  if (!wd) return Errorf("get working directory: %w", wd.error());
  o.WorkingDir = *wd;
  o.Dir = o.Dir.empty() ? *wd : fromWorkingDir(*wd, o.Dir);
  o.CacheDir = fromWorkingDir(*wd, o.CacheDir);

  std::vector<std::string> environment = app.environ ? app.environ() : std::vector<std::string>{};
  o.Concurrency = installConcurrency(environment);
  o.Sandbox = !sandboxLifted(environment);
  auto config = registry::LoadConfig(o.Dir, environment);
  if (!config) return config.error();
  o.MinimumReleaseAge = config->MinimumReleaseAge;
  registry::Client client(std::move(*config));
  client.Output = app.stderr;

  script::Runner runner;
  // Dependency scripts and their banners never write to standard output:
  // it carries only the report.
  runner.IO = {app.stdin, app.stderr, app.stderr};
  runner.Version = app.version;
  runner.Environ = app.environ;
  runner.Executable = app.executable;

  clientRegistry metadata(client);
  clientDownloader archives(client);
  // The project's own scripts are trusted as zelk run trusts them: the
  // whole environment, no confinement.
  const script::Runner projectRunner = runner;
  scriptLifecycle lifecycle(std::move(runner), app.stderr);
  // Archives of URLs, local files and repositories; those resolved go
  // where the installer looks for them first.
  std::string cacheDir = o.CacheDir.empty() ? install::defaultCacheDir(o.Dir) : o.CacheDir;
  source::Sources sources(client, cacheDir);
  // Repositories are packed at a commit. A prepare script the project
  // approves builds the package first, in its checkout, with the
  // checkout's dependencies installed there as for a project of its own.
  source::GitSources git(cacheDir, o.Offline);
  git.Prepare = [&](const Context& c, const std::string& dir) -> Status {
    install::Options nested = o;
    nested.Dir = dir;
    nested.WorkingDir = dir;
    nested.Mode = resolve::Mode::NoLockfile;
    nested.Force = false;
    resolve::Resolver nestedResolver;
    nestedResolver.Registry = &metadata;
    nestedResolver.Sources = &sources;
    install::Installer nestedInstaller;
    nestedInstaller.Resolver = &nestedResolver;
    nestedInstaller.Downloader = &archives;
    nestedInstaller.Sources = &sources;
    nestedInstaller.Lifecycle = &lifecycle;
    nestedInstaller.Output = app.stderr;
    ZELK_TRY(nestedInstaller.Install(c, nested));
    // Confined as the package's install scripts would be.
    manifest::ManifestPtr root = ZELK_TRY(manifest::Read(platform::Join(o.Dir, "package.json")));
    manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(dir, "package.json")));
    bool confined = o.Sandbox && m->Version && manifest::ScriptsConfined(*root, m->Name, m->Version->String());
    return install::RunDependencyScripts(c, lifecycle, dir, dir, dir, cacheDir, confined, {"prepare"});
  };
  sources.Git = &git;
  resolve::Resolver resolver;
  resolver.Registry = &metadata;
  resolver.Sources = &sources;
  install::Installer installer;
  installer.Resolver = &resolver;
  installer.Downloader = &archives;
  installer.Sources = &sources;
  installer.Lifecycle = &lifecycle;
  installer.Output = app.stderr;
  auto result = installer.Install(ctx, o);
  if (!result) return result.error();
  // After the swap, on every install that placed the trees or found them
  // in place; a failure keeps the new trees, which match zelk.lock.
  if (!o.IgnoreScripts && !result->LockfileOnly) {
    ZELK_TRY(projectRunner.RunProjectLifecycleEvents(ctx, o.Dir, o.WorkingDir, "install",
                                                     {"preinstall", "install", "postinstall", "prepare"}));
  }

  if (parsed->json) {
    if (Status st = app.stdout->Write(install::EncodeResult(*result) + "\n"); !st) return st.error();
    return Error();
  }
  if (result->LockfileOnly) {
    (void)app.stdout->Write(result->LockfileWritten ? "lockfile written\n" : "lockfile is up to date\n");
  } else if (result->UpToDate) {
    (void)Fprintf(*app.stdout, "up to date: %d packages and %d workspace links\n", result->Installed,
                  result->Workspaces);
  } else {
    (void)Fprintf(*app.stdout, "installed %d packages and %d workspace links (%d cache hits, %d downloads)\n",
                  result->Installed, result->Workspaces, result->CacheHits, result->Downloads);
  }
  return Error();
}

}  // namespace zelk::cli
