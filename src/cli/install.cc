#include "cli/internal/install.h"

#include <charconv>
#include <functional>
#include <optional>

#include "cli/app.h"
#include "cli/internal/commands.h"
#include "cli/progress.h"
#include "cli/registry_adapters.h"
#include "platform/path.h"
#include "platform/self.h"
#include "process/sandbox.h"
#include "registry/client.h"
#include "registry/config.h"
#include "manifest/manifest.h"
#include "resolve/types.h"
#include "source/git.h"
#include "source/sources.h"
#include "store/cache.h"
#include "script/environment.h"
#include "script/runner.h"

namespace zelk::cli {
namespace {

// The script runner as the installer's lifecycle runner. Dependency
// scripts get the environment without what may carry a secret, and run
// confined when the installer asks for it and the kernel can do it; each
// warning is given once per run.
class scriptLifecycle final : public install::LifecycleRunner {
 public:
  scriptLifecycle(script::Runner runner, Writer* warnings, progressLine* progress)
      : runner_(std::move(runner)), warnings_(warnings), progress_(progress) {}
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
      if (made.ok()) {
        ruleset = std::move(*made);
        runner.Confine = &ruleset;
      } else if (!warnedUnconfined_) {
        warnedUnconfined_ = true;
        warn("zelk: warning: dependency scripts run unconfined: " + made.error().Message() + "\n");
      }
    }
    runner.Environ = [&env] { return env; };
    // The script writes straight to the terminal, where the status line
    // must not stand in its way.
    if (progress_ != nullptr) progress_->pause();
    Status ran = runner.RunPackageLifecycleEvents(ctx, packageDir, root, initCwd, operation, events);
    if (progress_ != nullptr) progress_->resume();
    return ran;
  }

 private:
  void warn(const std::string& text) {
    if (warnings_ != nullptr) (void)warnings_->Write(text);
  }

  script::Runner runner_;
  Writer* warnings_;
  progressLine* progress_;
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
// for tests and comparisons. Unset, empty or not a positive number: 0, the
// number of cores.
int concurrencySetting(const std::vector<std::string>& environment) {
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

std::vector<option> installOptions(installArguments& out) {
  install::Options& o = out.options;
  auto flag = [](bool& field) { return [&field]() -> Status { field = true; return Ok(); }; };
  return {
      {{"--offline"}, flag(o.Offline), {}},
      {{"--ignore-scripts"}, flag(o.IgnoreScripts), {}},
      {{"--force"}, flag(o.Force), {}},
      {{"--copy"}, flag(o.Copy), {}},
      {{"--json"}, flag(out.json), {}},
      {{"--cache"}, {}, [&o](std::string v) -> Status { o.CacheDir = std::move(v); return Ok(); }, true},
  };
}

Result<installArguments> parseInstallArguments(const std::vector<std::string>& args) {
  installArguments out;
  install::Options& o = out.options;
  bool modeSet = false;
  auto mode = [&](resolve::Mode m, bool lockfileOnly = false) {
    return [&, m, lockfileOnly]() -> Status {
      if (modeSet) return UsageErrorf("lockfile mode options are mutually exclusive");
      modeSet = true;
      o.Mode = m;
      o.LockfileOnly = lockfileOnly;
      return Ok();
    };
  };
  std::vector<option> table = installOptions(out);
  table.push_back({{"--frozen-lockfile"}, mode(resolve::Mode::Frozen), {}});
  table.push_back({{"--lockfile-only"}, mode(resolve::Mode::Normal, true), {}});
  table.push_back({{"--no-lockfile"}, mode(resolve::Mode::NoLockfile), {}});
  ZELK_TRY(parseOptions("install", args, table, oneDirectory("install", o.Dir)));
  return out;
}

namespace {

// An installer whose resolver (set up here) and downloads go through the
// registry client's adapters and the sources.
install::Installer installerOf(resolve::Resolver& resolver, store::Downloader& archives, resolve::Sources& sources,
                               install::LifecycleRunner& lifecycle, Writer* output) {
  resolver.Sources = &sources;
  install::Installer installer(resolver, archives);
  installer.Sources = &sources;
  installer.Lifecycle = &lifecycle;
  installer.Output = output;
  return installer;
}

}  // namespace

Result<install::InstallResult> installTrees(App& app, const Context& ctx, install::Options& o, bool json) {
  const std::string wd = ZELK_TRY(app.workingDirectory());
  o.WorkingDir = wd;
  o.Dir = o.Dir.empty() ? wd : fromWorkingDir(wd, o.Dir);
  std::vector<std::string> environment = app.environ ? app.environ() : std::vector<std::string>{};
  auto variable = [&](std::string_view name) { return script::lookupEnvironment(environment, name).value_or(""); };
  o.CacheDir = o.CacheDir.empty() ? store::defaultCacheDir(o.Dir, variable("XDG_CACHE_HOME"), variable("HOME"))
                                  : fromWorkingDir(wd, o.CacheDir);
  const int concurrency = concurrencySetting(environment);
  o.Parallelism = Parallelism::ForSetting(concurrency);
  // One thing at a time takes the plain path that every faster one must
  // match, the whole previous tree copied into each stage included.
  o.CopyWholeStage = concurrency == 1;
  o.Sandbox = !sandboxLifted(environment);
  o.Host = {std::string(variable("PATH")), std::string(variable("HOME"))};
  auto config = loadConfig(*app.errors, o.Dir, environment);
  if (!config.ok()) return config.error();
  o.MinimumReleaseAge = config->MinimumReleaseAge;
  // Gone, with its line, before the report or the diagnostic.
  std::optional<progressLine> progress;
  if (progressWanted(*app.errors, environment, json)) progress.emplace(*app.errors);
  progressLine* line = progress ? &*progress : nullptr;
  Writer* errors = line != nullptr ? &line->writer() : app.errors;
  registry::Client client(std::move(*config));
  client.Output = errors;

  // Dependency scripts and their banners never write to standard output:
  // it carries only the report.
  script::Runner runner = scriptRunner(app, errors, errors);
  metadataAdapter metadata(client, line);
  downloadAdapter archives(client, line);
  scriptLifecycle lifecycle(std::move(runner), errors, line);
  // Archives of URLs, local files and repositories; those resolved go
  // where the installer looks for them first.
  source::Sources sources(client, o.CacheDir);
  // Repositories are packed at a commit. A prepare script the project
  // approves builds the package first, in its checkout, with the
  // checkout's dependencies installed there as for a project of its own.
  source::GitSources git(o.CacheDir, o.Offline);
  git.Prepare = [&](const Context& c, const std::string& dir) -> Status {
    install::Options nested = o;
    nested.Dir = dir;
    nested.WorkingDir = dir;
    nested.Mode = resolve::Mode::NoLockfile;
    nested.LockfileOnly = false;
    nested.Force = false;
    resolve::Resolver nestedResolver(metadata);
    install::Installer nestedInstaller = installerOf(nestedResolver, archives, sources, lifecycle, errors);
    ZELK_TRY(nestedInstaller.Install(c, nested));
    // Confined as the package's install scripts would be.
    manifest::ManifestPtr root = ZELK_TRY(manifest::Read(platform::Join(o.Dir, "package.json")));
    manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(dir, "package.json")));
    bool confined = o.Sandbox && m->Version && manifest::ScriptsConfined(*root, m->Name, m->Version->String());
    return install::RunDependencyScripts(c, lifecycle, dir, dir, dir, o.CacheDir, o.Host, confined, {"prepare"});
  };
  sources.Git = &git;
  resolve::Resolver resolver(metadata);
  install::Installer installer = installerOf(resolver, archives, sources, lifecycle, errors);
  installer.Progress = line;
  auto result = installer.Install(ctx, o);
  if (progress) progress->stop();
  return result;
}

namespace {

// "added 2 packages, removed 1 package", or "up to date" when the trees
// hold the same packages as before.
std::string changesText(const install::InstallResult& result) {
  auto counted = [](int64_t n) { return Sprintf("%d package%s", n, n == 1 ? "" : "s"); };
  std::string out;
  if (result.Added > 0) out += "added " + counted(result.Added);
  if (result.Removed > 0) out += (out.empty() ? "" : ", ") + std::string("removed ") + counted(result.Removed);
  return out.empty() ? "up to date" : out;
}

}  // namespace

Status finishInstall(App& app, const Context& ctx, const install::Options& o, const install::InstallResult& result,
                     bool json, reportStyle style) {
  // After the swap, on every install that placed the trees or found them
  // in place; a failure keeps the new trees, which match zelk.lock. The
  // project's own scripts are trusted as zelk run trusts them: the whole
  // environment, no confinement.
  if (!o.IgnoreScripts && !result.LockfileOnly) {
    ZELK_TRY(scriptRunner(app, app.errors, app.errors).RunProjectLifecycleEvents(ctx, result.Project, o.WorkingDir, "install",
                                                                     {"preinstall", "install", "postinstall", "prepare"}));
  }

  if (json) {
    if (Status st = app.output->Write(install::EncodeResult(result) + "\n"); !st.ok()) return st.error();
    return Ok();
  }
  if (result.LockfileOnly) {
    (void)app.output->Write(result.LockfileWritten ? "lockfile written\n" : "lockfile is up to date\n");
  } else if (style == reportStyle::changes) {
    (void)app.output->Write(changesText(result) + "\n");
  } else if (result.UpToDate) {
    (void)Fprintf(*app.output, "up to date: %d packages and %d workspace links\n", result.Installed,
                  result.Workspaces);
  } else {
    (void)Fprintf(*app.output, "installed %d packages and %d workspace links (%d cache hits, %d downloads)\n",
                  result.Installed, result.Workspaces, result.CacheHits, result.Downloads);
  }
  return Ok();
}

Status runInstall(App& app, const Context& ctx, const std::vector<std::string>& args) {
  installArguments parsed = ZELK_TRY(parseInstallArguments(args));
  install::InstallResult result = ZELK_TRY(installTrees(app, ctx, parsed.options, parsed.json));
  return finishInstall(app, ctx, parsed.options, result, parsed.json);
}

}  // namespace zelk::cli
