#include "cli/internal/install.h"

#include <charconv>
#include <functional>
#include <optional>

#include "cli/app.h"
#include "cli/internal/commands.h"
#include "cli/progress.h"
#include "cli/registry_adapters.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/self.h"
#include "process/sandbox.h"
#include "registry/client.h"
#include "registry/config.h"
#include "resolve/types.h"
#include "source/git.h"
#include "source/sources.h"
#include "script/environment.h"
#include "script/runner.h"
#include "store/cache.h"
#include "store/store.h"
#include "workspace/locate.h"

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
    std::vector<std::string> withheld = script::WithholdSecrets(env, sandbox.Passed);
    if (!withheld.empty() && !warnedSecrets_) {
      warnedSecrets_ = true;
      std::string names;
      for (const std::string& name : withheld) names += (names.empty() ? "" : ", ") + name;
      warn("zelk: warning: withheld from dependency scripts: " + names + "\n");
    }
    script::Runner runner = runner_;
    process::Ruleset ruleset;
    if (sandbox.Confined) {
      for (const std::string& entry : sandbox.Environment) {
        size_t eq = entry.find('=');
        script::setEnvironment(env, entry.substr(0, eq), entry.substr(eq + 1));
      }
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

// The project an install places: the directory given, or else the
// project the working directory lies in (its workspace root, from a member
// or any directory below a package), as add, run and ls find it. Where no
// project is found, the working directory, whose reading then says what
// is missing.
Result<std::string> projectRoot(const std::string& wd, const std::string& given) {
  if (!given.empty()) return resolveDirectory(wd, given);
  Result<workspace::Location> at = workspace::Locate(wd);
  if (!at.ok()) return wd;
  return at->Root;
}

}  // namespace

std::vector<option> installOptions(installArguments& out) {
  install::Options& o = out.request.Placement;
  auto flag = [](bool& field) { return [&field]() -> Status { field = true; return Ok(); }; };
  return {
      {{"--offline"}, flag(o.Offline), {}},
      {{"--prefer-offline"}, flag(out.preferOffline), {}},
      {{"--ignore-scripts"}, flag(o.IgnoreScripts), {}},
      {{"--force"}, flag(out.request.Force), {}},
      {{"--copy"}, flag(o.Copy), {}},
      {{"--json"}, flag(out.json), {}},
      {{"--cache"}, {}, [&o](std::string v) -> Status { o.CacheDir = std::move(v); return Ok(); }, true},
      {{"-g", "--global"}, []() -> Status { return NewError("global installs are not supported; use zelk dlx"); }, {}},
  };
}

namespace {

// --omit's values, as npm names them.
Status omitKind(install::Options& o, std::string_view kind) {
  if (kind == "dev") {
    o.Omit |= lockfile::kDevEdge;
  } else if (kind == "optional") {
    o.Omit |= lockfile::kOptionalEdge;
  } else if (kind == "peer") {
    o.Omit |= lockfile::kAutoInstalledPeerEdge;
  } else {
    return UsageErrorf("--omit accepts dev, optional or peer, not %q", kind);
  }
  return Ok();
}

}  // namespace

Result<installArguments> parseInstallArguments(std::string_view command, const std::vector<std::string>& args) {
  installArguments out;
  ops::InstallRequest& r = out.request;
  install::Options& o = r.Placement;
  auto mode = [&](ops::LockfilePolicy policy, bool lockfileOnly = false) {
    return [&, policy, lockfileOnly]() -> Status {
      if (out.lockfileChosen) return UsageErrorf("lockfile mode options are mutually exclusive");
      out.lockfileChosen = true;
      r.Lockfile = policy;
      r.LockfileOnly = lockfileOnly;
      return Ok();
    };
  };
  auto production = [&o]() -> Status { return omitKind(o, "dev"); };
  std::vector<option> table = installOptions(out);
  table.push_back({{"--prod", "--production"}, production, {}});
  table.push_back({{"--omit"}, {}, [&o](std::string kind) { return omitKind(o, kind); }});
  // ci installs only what zelk.lock records.
  if (command != "ci") {
    table.push_back({{"--frozen-lockfile"}, mode(ops::LockfilePolicy::Frozen), {}});
    table.push_back({{"--no-frozen-lockfile"}, mode(ops::LockfilePolicy::Update), {}});
    table.push_back({{"--lockfile-only"}, mode(ops::LockfilePolicy::Update, true), {}});
    table.push_back({{"--no-lockfile"}, mode(ops::LockfilePolicy::Ignore), {}});
  }
  if (command == "ci") {
    ZELK_TRY(parseOptions(command, args, table, oneDirectory(command, r.Dir)));
  } else {
    // The options of add, for "install <package>...", which is add.
    auto addOnly = [&out]() -> Status {
      out.addOptions = true;
      return Ok();
    };
    table.push_back({{"-P", "--save-prod", "-D", "--save-dev", "-O", "--save-optional", "--save-peer", "-E",
                      "--save-exact", "-w", "--workspace-root"},
                     addOnly,
                     {}});
    table.push_back({{"--filter"}, {}, [&addOnly](std::string) { return addOnly(); }});
    ZELK_TRY(parseOptions(command, args, table, [&out](const std::vector<std::string>& all, size_t& i) -> Status {
      out.operands.push_back(all[i]);
      return Ok();
    }));
  }
  return out;
}

Result<install::InstallResult> installTrees(App& app, const Context& ctx, installArguments& arguments,
                                            install::projectLock* held) {
  ops::InstallRequest& request = arguments.request;
  const bool json = arguments.json;
  install::Options& o = request.Placement;
  const std::string wd = ZELK_TRY(app.workingDirectory());
  o.WorkingDir = wd;
  request.Dir = ZELK_TRY(projectRoot(wd, request.Dir));
  std::vector<std::string> environment = app.environ ? app.environ() : std::vector<std::string>{};
  auto variable = [&](std::string_view name) { return script::lookupEnvironment(environment, name).value_or(""); };
  o.CacheDir = o.CacheDir.empty() ? store::defaultCacheDir(request.Dir, variable("XDG_CACHE_HOME"), variable("HOME"))
                                  : resolveDirectory(wd, o.CacheDir);
  const int concurrency = concurrencySetting(environment);
  o.Parallelism = Parallelism::ForSetting(concurrency);
  // One thing at a time takes the plain path that every faster one must
  // match, the whole previous tree copied into each stage included.
  o.CopyWholeStage = concurrency == 1;
  o.Sandbox = !sandboxLifted(environment);
  o.Host = {std::string(variable("PATH")), std::string(variable("HOME")), {}};
  ZELK_TRY(checkPackageManager(*app.errors, request.Dir));
  auto config = loadConfig(*app.errors, request.Dir, environment);
  if (!config.ok()) return config.error();
  request.Resolution.MinimumReleaseAge = config->MinimumReleaseAge;
  if (config->MaxUnpackedSize) o.MaxUnpackedSize = *config->MaxUnpackedSize;
  if (config->Hoist) o.Hoist.Hidden = *config->Hoist;
  if (config->HoistPattern) o.Hoist.Patterns = *config->HoistPattern;
  if (config->PublicHoistPattern) o.Hoist.PublicPatterns = *config->PublicHoistPattern;
  o.RegistryFor = [registries = *config](std::string_view name) { return registries.RegistryFor(name).String(); };
  if (config->NodeLinker) o.Layout = *config->NodeLinker == "hoisted" ? install::Layout::Hoisted : install::Layout::Isolated;
  // --ignore-scripts on the command line, else the configuration.
  if (config->IgnoreScripts) o.IgnoreScripts = o.IgnoreScripts || *config->IgnoreScripts;
  // Gone, with its line, before the report or the diagnostic.
  std::optional<progressLine> progress;
  if (progressWanted(*app.errors, environment, json)) progress.emplace(*app.errors);
  progressLine* line = progress ? &*progress : nullptr;
  Writer* errors = line != nullptr ? &line->writer() : app.errors;
  registry::Client client(std::move(*config));
  client.Output = errors;
  // Documents are kept beside the archives; offline, nothing else is read.
  client.DocumentCache = platform::Join(o.CacheDir, store::kDocumentsDir);
  client.Documents = o.Offline                 ? registry::DocumentUse::KeptOnly
                     : arguments.preferOffline ? registry::DocumentUse::PreferKept
                                               : registry::DocumentUse::Revalidate;

  // Dependency scripts and their banners never write to standard output:
  // it carries only the report.
  script::Runner runner = scriptRunner(app, errors, errors);
  metadataAdapter metadata(client, line);
  downloadAdapter archives(client, line);
  scriptLifecycle lifecycle(std::move(runner), errors, line);
  // Archives of URLs, local files and repositories; those resolved go
  // where the installer looks for them first.
  source::Sources sources(client, o.CacheDir);
  resolve::Resolver resolver(metadata);
  resolver.Sources = &sources;
  ops::Installer installer(resolver, archives);
  installer.Sources = &sources;
  installer.Lifecycle = &lifecycle;
  installer.Output = errors;
  installer.Progress = line;
  // Repositories are packed at a commit; a prepare script the project
  // approves builds the package first.
  source::GitSources git(o.CacheDir, o.Offline);
  git.Prepare = [&](const Context& c, const std::string& dir, const std::string& origin) {
    return installer.PrepareCheckout(c, request, dir, origin);
  };
  git.NoScripts = o.IgnoreScripts || request.LockfileOnly;
  sources.Git = &git;
  auto result = held != nullptr ? installer.Install(ctx, request, *held) : installer.Install(ctx, request);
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

Status finishInstall(App& app, const Context& ctx, const ops::InstallRequest& request,
                     const install::InstallResult& result, bool json, reportStyle style) {
  const install::Options& o = request.Placement;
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

namespace {

// Whether the command runs in continuous integration: CI is set, and not
// to "0" or "false".
bool continuousIntegration(const std::vector<std::string>& environment) {
  std::optional<std::string_view> ci = script::lookupEnvironment(environment, "CI");
  return ci && !ci->empty() && *ci != "0" && *ci != "false";
}

}  // namespace

namespace {

// Whether an operand of install is its directory, not a package to add:
// a path as such ("./app", "/srv/app", ".") or a directory holding a
// package.json.
bool namesDirectory(const std::string& wd, const std::string& operand) {
  if (operand.starts_with(".") || operand.starts_with("/")) return true;
  return platform::Stat(platform::Join(resolveDirectory(wd, operand), "package.json")).ok();
}

}  // namespace

Status runInstall(App& app, const Context& ctx, const std::vector<std::string>& args) {
  installArguments parsed = ZELK_TRY(parseInstallArguments("install", args));
  if (!parsed.operands.empty()) {
    // "install <package>..." adds them.
    const std::string wd = ZELK_TRY(app.workingDirectory());
    bool directories = true;
    for (const std::string& operand : parsed.operands) directories = directories && namesDirectory(wd, operand);
    if (!directories) return runAdd(app, ctx, args);
    if (parsed.operands.size() > 1) return UsageErrorf("install accepts at most one directory");
    parsed.request.Dir = parsed.operands.front();
  }
  if (parsed.addOptions) return UsageErrorf("the options of zelk add need a package name to add");
  // In continuous integration a project that has a lockfile installs it
  // as it is, unless a lockfile option says otherwise.
  std::vector<std::string> environment = app.environ ? app.environ() : std::vector<std::string>{};
  if (!parsed.lockfileChosen && continuousIntegration(environment)) {
    const std::string wd = ZELK_TRY(app.workingDirectory());
    const std::string root = ZELK_TRY(projectRoot(wd, parsed.request.Dir));
    if (platform::Lstat(platform::Join(root, "zelk.lock")).ok()) parsed.request.Lockfile = ops::LockfilePolicy::Frozen;
  }
  install::InstallResult result = ZELK_TRY(installTrees(app, ctx, parsed));
  return finishInstall(app, ctx, parsed.request, result, parsed.json);
}

Status runCi(App& app, const Context& ctx, const std::vector<std::string>& args) {
  installArguments parsed = ZELK_TRY(parseInstallArguments("ci", args));
  ops::InstallRequest& request = parsed.request;
  const std::string wd = ZELK_TRY(app.workingDirectory());
  const std::string root = ZELK_TRY(projectRoot(wd, request.Dir));
  std::string lock = platform::Join(root, "zelk.lock");
  if (Result<platform::FileInfo> info = platform::Lstat(lock); !info.ok()) {
    if (platform::IsNotExist(info.error())) {
      return Errorf("no zelk.lock in %s: ci installs only what a lockfile records; run zelk install to create one", root);
    }
    return Errorf("inspect %s: %w", lock, info.error());
  }
  // Every tree is placed anew from the lockfile alone; the old trees are
  // swapped out whole, so that a failed ci keeps them.
  request.Dir = root;
  request.Lockfile = ops::LockfilePolicy::Frozen;
  request.Force = true;
  request.Placement.FreshTrees = true;
  install::InstallResult result = ZELK_TRY(installTrees(app, ctx, parsed));
  return finishInstall(app, ctx, request, result, parsed.json);
}

}  // namespace zelk::cli
