// zelk add, remove and update: they change the dependency tables of the
// selected packages, then install as zelk install does; a failed install
// puts every file they changed back.

#include <algorithm>
#include <optional>
#include <set>

#include "cli/app.h"
#include "cli/internal/commands.h"
#include "cli/internal/install.h"
#include "cli/registry_adapters.h"
#include "install/lock.h"
#include "lockfile/types.h"
#include "manifest/edit.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "registry/config.h"
#include "resolve/newest.h"
#include "workspace/locate.h"
#include "workspace/select.h"

namespace zelk::cli {
namespace {

// What add, remove and update share: the install options, the names given
// and the packages whose manifests change.
struct editArguments {
  // Filled by the install options. writeAndInstall sets its request's Dir, and update sets the
  // request's unlock choices before installing.
  installArguments install;
  std::vector<std::string> packages;
  // One entry per --filter given, in order.
  std::vector<std::string> filters;
  // Set by -w: the workspace root's own manifest becomes a target.
  bool workspaceRoot = false;
  // add: the table written, and exact versions
  const manifest::DependencyField* field = &manifest::FieldDependencies;
  bool exact = false;
  // update: rewrite the ranges to the newest versions
  bool latest = false;
};

// The table holds the install options first, then --filter in the slot for options that take a
// value, then -w in the slot for plain flags, then the command's extra options. Every argument
// that is not an option is appended to packages in the order given.
Status parseEditArguments(std::string_view command, const std::vector<std::string>& args, editArguments& out,
                          std::vector<option> extra) {
  std::vector<option> table = installOptions(out.install);
  table.push_back({{"--filter"}, {}, [&out](std::string v) -> Status {
                     out.filters.push_back(std::move(v));
                     return Ok();
                   }});
  table.push_back({{"-w", "--workspace-root"}, [&out]() -> Status {
                     out.workspaceRoot = true;
                     return Ok();
                   }});
  for (option& o : extra) table.push_back(std::move(o));
  return parseOptions(command, args, table, [&out](const std::vector<std::string>& all, size_t& i) -> Status {
    out.packages.push_back(all[i]);
    return Ok();
  });
}

// A name given on the command line, with what followed its "@".
struct packageArgument {
  std::string name;
  std::string version;  // the range, tag or alias after the "@"
  bool hasVersion = false;
};

// The search for "@" starts at index 1, so a scope's leading "@" is not taken as the separator.
// For example, "@scope/pkg@^1.2" finds "@" at 10, which gives the name "@scope/pkg" and the
// version "^1.2". A version where none is allowed is refused before the name is checked.
Result<packageArgument> splitPackageArgument(std::string_view arg, bool specAllowed) {
  packageArgument out;
  size_t at = arg.find('@', 1);
  out.name = std::string(arg.substr(0, at));
  if (at != std::string_view::npos) {
    out.hasVersion = true;
    out.version = std::string(arg.substr(at + 1));
    if (!specAllowed) return UsageErrorf("expected a package name without a version: %q", arg);
    if (out.version.empty()) return UsageErrorf("empty version after @ in %q", arg);
  }
  // The name is validated even when a version came with it, so an empty argument fails here.
  if (Error err = specifier::ValidatePackageName(out.name).error(); !err.ok()) {
    return UsageErrorf("invalid package name %q: %s", out.name, err.Message());
  }
  return out;
}

// The project around the working directory and the packages to change:
// the one holding the working directory, or those that --filter and
// --workspace-root name.
struct editScope {
  // The project's lock, taken before its manifests are read and held
  // until the install that follows their edit ends.
  std::optional<install::projectLock> lock;
  // Loaded from the working directory after the lock is taken.
  workspace::Scope project;
  // The workspace's project, or one discovered from the root when there is no workspace.
  // addedValue and update look up local packages in it.
  std::shared_ptr<const workspace::Project> workspace;
  // Packages to edit, each at most once by Path.
  std::vector<workspace::Target> targets;
};

// The lock is taken only when Locate finds a project, and before LoadScope reads any manifest. The
// targets come in a fixed order: the root for -w, then the --filter matches, then the current
// package only when neither gave any. A package named twice is kept once.
Result<editScope> selectPackages(App& app, const Context& ctx, const editArguments& a) {
  const std::string wd = ZELK_TRY(app.workingDirectory());
  editScope scope;
  if (Result<workspace::Location> at = workspace::Locate(wd); at.ok()) {
    scope.lock.emplace(ZELK_TRY(install::projectLock::Acquire(ctx, at->Root, app.errors)));
  }
  scope.project = ZELK_TRY(workspace::LoadScope(wd));
  workspace::Scope& p = scope.project;
  if (p.Workspace) {
    scope.workspace = p.Workspace;
  } else {
    // Outside a workspace the current package is the root, whose manifest
    // the lookup already read.
    scope.workspace =
        std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(p.Root, p.Current.Manifest)));
  }
  // Checked after loading, because whether there is a workspace is only known then.
  if (!a.filters.empty() && !p.Workspace) return NewError("--filter requires a workspace root");
  auto add = [&](workspace::Target t) {
    for (const workspace::Target& have : scope.targets) {
      if (have.Path == t.Path) return;
    }
    scope.targets.push_back(std::move(t));
  };
  if (a.workspaceRoot) add(workspace::TargetFromManifest(p.Root, ".", scope.workspace->Manifest));
  if (!a.filters.empty()) {
    workspace::Selection s;
    s.Filters = a.filters;
    for (workspace::Target& t : ZELK_TRY(workspace::SelectTargets(p, s))) add(std::move(t));
  }
  if (scope.targets.empty()) add(p.Current);
  return scope;
}

// Target names joined with ", ", for example "a, b", for the "is not a dependency of" errors.
std::string labels(const std::vector<workspace::Target>& targets) {
  std::string out;
  for (const workspace::Target& t : targets) out += (out.empty() ? "" : ", ") + t.Name;
  return out;
}

// The files an edit changes, with their bytes before it, so that a failed
// install can put them back.
class editedFiles {
 public:
  // Keeps the bytes of path (or that there was none) before anything
  // changes it.
  Status keep(const std::string& path) {
    // The first snapshot of a path wins, so a second keep or write cannot replace the pre-edit
    // bytes.
    for (const saved& s : saved_) {
      if (s.path == path) return Ok();
    }
    // A path that does not exist stays existed == false, and restore then removes whatever got
    // written there. Any stat error other than not-exist aborts before anything is written.
    saved s{path, {}, false, 0644};
    if (auto info = platform::Stat(path); info.ok()) {
      // Keeps the permission bits together with the setuid, setgid and sticky bits, so that
      // restore and later writes reuse them.
      s.mode = info->Mode & 07777;
      s.existed = true;
      s.bytes = ZELK_TRY(platform::ReadFile(path));
    } else if (!platform::IsNotExist(info.error())) {
      return Errorf("read %s: %w", path, info.error());
    }
    saved_.push_back(std::move(s));
    return Ok();
  }

  // Writes bytes to path, or through a symbolic link there to its target;
  // a file without write permission is refused, as the user meant it.
  Status write(const std::string& given, const std::string& bytes) {
    std::string path = given;
    // The snapshot and the write both follow the link to its target. When resolving fails, for
    // example for a file not yet created, the given path is used.
    if (auto resolved = platform::EvalSymlinks(given); resolved.ok()) path = *resolved;
    ZELK_TRY(keep(path));
    uint32_t mode = 0644;
    for (const saved& s : saved_) {
      if (s.path == path) {
        mode = s.mode;
        // Only an existing file whose owner write bit (0200) is clear is refused. A new file is
        // written with mode 0644.
        if (s.existed && (mode & 0200) == 0) return Errorf("%s is read-only: make it writable to change it", given);
      }
    }
    if (Status st = platform::WriteFileAtomic(path, bytes, mode, ".package.json-*"); !st.ok()) {
      return Errorf("write %s: %w", path, st.error());
    }
    return Ok();
  }

  Status restore() {
    std::vector<Error> failures;
    for (const saved& s : saved_) {
      // Every saved file is tried even after one fails: bytes that existed are written back with
      // their mode, and files created by the edit are removed.
      Status st = s.existed ? platform::WriteFileAtomic(s.path, s.bytes, s.mode, ".zelk-restore-*")
                            : platform::Remove(s.path);
      // Removing a file that is already gone is not a failure; any other failure is collected and
      // joined.
      if (!st.ok() && !(!s.existed && platform::IsNotExist(st.error()))) {
        failures.push_back(Errorf("restore %s: %w", s.path, st.error()));
      }
    }
    return Join(failures);
  }

 private:
  struct saved {
    std::string path;
    std::string bytes;
    bool existed;
    uint32_t mode;
  };
  std::vector<saved> saved_;
};

// Writes the changed manifests, then installs the project; when the
// install fails, the manifests and zelk.lock get their old bytes back.
Status writeAndInstall(App& app, const Context& ctx, editArguments& a, editScope& scope,
                       const std::vector<std::pair<std::string, std::string>>& manifests,
                       const std::string& changes) {
  editedFiles files;
  // zelk.lock is kept before any manifest is written, because the install may rewrite it; a failed
  // install then puts the old lock back too.
  ZELK_TRY(files.keep(platform::Join(scope.project.Root, "zelk.lock")));
  for (const auto& [path, bytes] : manifests) {
    // A failed write part way through puts back the manifests already written, and reports the
    // write error together with any restore error.
    if (Status st = files.write(path, bytes); !st.ok()) {
      Status restored = files.restore();
      return Join({st.error(), restored.error()});
    }
  }
  ops::InstallRequest& request = a.install.request;
  // The install always runs at the project root, whichever packages were edited.
  request.Dir = scope.project.Root;
  auto result = installTrees(app, ctx, a.install, scope.lock ? &*scope.lock : nullptr);
  if (!result.ok()) {
    Status restored = files.restore();
    if (!restored.ok()) return Join({result.error(), restored.error()});
    (void)app.errors->Write("zelk: warning: the install failed: package.json and zelk.lock are as they were\n");
    return result.error();
  }
  // The change lines go out before finishInstall's report, and never in JSON mode.
  if (!a.install.json) (void)app.output->Write(changes);
  return finishInstall(app, ctx, request, *result, a.install.json, reportStyle::changes);
}

// The registry of the project at root, as install reaches it.
struct projectRegistry {
  // client must stay declared before metadata: members are built in declaration order, and
  // metadata is made from the already built client.
  explicit projectRegistry(registry::Config config) : client(std::move(config)), metadata(clientMetadata(client)) {}
  registry::Client client;
  std::unique_ptr<resolve::Registry> metadata;
};

// loadConfig writes its diagnostics to app.errors. The root and the minimum release age are copied
// into the caller's resolve options, so that later version lookups use the same settings as the
// client.
Result<std::unique_ptr<projectRegistry>> openRegistry(App& app, const std::string& root,
                                                      resolve::Options& resolveOptions) {
  std::vector<std::string> environment = app.environ ? app.environ() : std::vector<std::string>{};
  registry::Config config = ZELK_TRY(loadConfig(*app.errors, root, environment));
  resolveOptions.Dir = root;
  resolveOptions.MinimumReleaseAge = config.MinimumReleaseAge;
  auto out = std::make_unique<projectRegistry>(std::move(config));
  out->client.Output = app.errors;
  return out;
}

// The value add writes for one package: a range as written; otherwise the
// newest version (of a tag, else of latest) after prefix ("^" unless
// save-prefix or save-exact says otherwise).
Result<std::string> addedValue(const Context& ctx, projectRegistry& reg, const workspace::Project& project,
                               const resolve::Options& ro, const packageArgument& p, const std::string& prefix) {
  // A workspace package named without a version gets its own version after prefix, for example
  // "^1.4.0" for version 1.4.0 with prefix "^", or "*" when it has no version. No registry lookup
  // is made.
  auto local = project.PackagesByName.find(p.name);
  if (!p.hasVersion && local != project.PackagesByName.end()) {
    const auto& version = local->second->Manifest->Version;
    return version ? prefix + version->String() : std::string("*");
  }
  // A bare name resolves as the "latest" tag.
  auto wanted = specifier::ParseDeclared(p.hasVersion ? p.version : "latest");
  if (!wanted.ok()) return Errorf("%s@%s: %w", p.name, p.version, wanted.error());
  switch (wanted->Kind) {
    case specifier::KindTag:
      return prefix + ZELK_TRY(resolve::NewestVersion(ctx, *reg.metadata, project, ro, p.name, *wanted));
    case specifier::KindRegistry:
      // A range that the workspace's own package of that name satisfies is kept as written, with
      // no registry lookup.
      if (local != project.PackagesByName.end() && local->second->Manifest->Version &&
          wanted->Range.Satisfies(*local->second->Manifest->Version)) {
        return wanted->Raw;
      }
      [[fallthrough]];
    case specifier::KindAlias:
      // Only checked: a range nothing satisfies fails before anything is written.
      ZELK_TRY(resolve::NewestVersion(ctx, *reg.metadata, project, ro, p.name, *wanted));
      return wanted->Raw;
    // Any other kind of specifier is written as given, without a check.
    default:
      return wanted->Raw;
  }
}

}  // namespace

Status runAdd(App& app, const Context& ctx, const std::vector<std::string>& args) {
  editArguments a;
  // Records whether any save flag was seen. Repeating the same flag is accepted; two different
  // ones, such as "-P -D", are a usage error.
  bool fieldSet = false;
  auto table = [&](const manifest::DependencyField& field) {
    return [&a, &fieldSet, &field]() -> Status {
      if (fieldSet && a.field != &field) {
        return UsageErrorf("--save-prod, --save-dev, --save-optional and --save-peer are mutually exclusive");
      }
      fieldSet = true;
      a.field = &field;
      return Ok();
    };
  };
  ZELK_TRY(parseEditArguments("add", args, a,
                              {{{"-P", "--save-prod"}, table(manifest::FieldDependencies), {}},
                               {{"-D", "--save-dev"}, table(manifest::FieldDevDependencies), {}},
                               {{"-O", "--save-optional"}, table(manifest::FieldOptionalDependencies), {}},
                               {{"--save-peer"}, table(manifest::FieldPeerDependencies), {}},
                               {{"-E", "--save-exact"}, [&a]() -> Status {
                                  a.exact = true;
                                  return Ok();
                                }, {}}}));
  if (a.packages.empty()) return UsageErrorf("add requires a package name");
  std::vector<packageArgument> wanted;
  // Every name is checked before the project lock is taken or any manifest is read.
  for (const std::string& arg : a.packages) wanted.push_back(ZELK_TRY(splitPackageArgument(arg, true)));

  editScope scope = ZELK_TRY(selectPackages(app, ctx, a));
  // Fails when a target would add itself, before the registry is opened.
  for (const workspace::Target& t : scope.targets) {
    for (const packageArgument& p : wanted) {
      if (p.name == t.Manifest->Name) return Errorf("%s cannot depend on itself", p.name);
    }
  }
  resolve::Options ro;
  auto reg = ZELK_TRY(openRegistry(app, scope.project.Root, ro));
  const registry::Config& settings = reg->client.Config;
  // "-E" or a true save-exact setting writes the version with no prefix. Otherwise save-prefix is
  // used when set, else "^".
  const std::string prefix = a.exact || settings.SaveExact.value_or(false) ? "" : settings.SavePrefix.value_or("^");
  std::vector<std::string> values;
  for (const packageArgument& p : wanted) {
    // Cancellation is checked before each registry lookup.
    if (Error err = ctx.Err(); !err.ok()) return err;
    // Each value is computed once and written into every target.
    values.push_back(ZELK_TRY(addedValue(ctx, *reg, *scope.workspace, ro, p, prefix)));
  }

  std::vector<std::pair<std::string, std::string>> manifests;
  std::string changes;
  for (const workspace::Target& t : scope.targets) {
    // All of a target's edits apply in turn to one text, which starts from the manifest's source.
    std::string text = t.Manifest->Source;
    for (size_t i = 0; i < wanted.size(); ++i) {
      const std::string& name = wanted[i].name;
      text = ZELK_TRY(manifest::SetDependency(text, *a.field, name, values[i]));
      // A peer is installed for the package's own development as well.
      const bool peer = *a.field == manifest::FieldPeerDependencies;
      const manifest::DependencyField& installed = peer ? manifest::FieldDevDependencies : *a.field;
      if (peer) text = ZELK_TRY(manifest::SetDependency(text, installed, name, values[i]));
      // One of the tables that install: a name moves between them.
      for (const manifest::DependencyField& other :
           {manifest::FieldDependencies, manifest::FieldDevDependencies, manifest::FieldOptionalDependencies}) {
        if (other != installed) text = ZELK_TRY(manifest::RemoveDependency(text, other, name));
      }
      changes += Sprintf("added %s %s to %s%s of %s\n", name, values[i], *a.field, peer ? " and devDependencies" : "",
                         t.Name);
    }
    // Every target's text is queued for writing, whether or not the edit changed it.
    manifests.emplace_back(t.Manifest->Path, std::move(text));
  }
  return writeAndInstall(app, ctx, a, scope, manifests, changes);
}

Status runRemove(App& app, const Context& ctx, const std::vector<std::string>& args) {
  editArguments a;
  ZELK_TRY(parseEditArguments("remove", args, a, {}));
  if (a.packages.empty()) return UsageErrorf("remove requires a package name");
  // Names must be given without a version; the checked result itself is not used.
  for (const std::string& arg : a.packages) ZELK_TRY(splitPackageArgument(arg, false));

  editScope scope = ZELK_TRY(selectPackages(app, ctx, a));
  // Every name must be declared, in any table, by at least one target. Otherwise the command fails
  // before anything is written.
  for (const std::string& name : a.packages) {
    bool declared = false;
    for (const workspace::Target& t : scope.targets) {
      for (const manifest::DependencyField& field : manifest::DependencyFields) {
        declared |= t.Manifest->DependenciesOf(field).contains(name);
      }
    }
    if (!declared) return Errorf("%s is not a dependency of %s", name, labels(scope.targets));
  }
  std::vector<std::pair<std::string, std::string>> manifests;
  std::string changes;
  for (const workspace::Target& t : scope.targets) {
    std::string text = t.Manifest->Source;
    for (const std::string& name : a.packages) {
      for (const manifest::DependencyField& field : manifest::DependencyFields) {
        // A target that lacks the name in this table is skipped, so a name is removed only where
        // it is declared.
        if (!t.Manifest->DependenciesOf(field).contains(name)) continue;
        // A table left empty goes, so that add and then remove give the
        // manifest its bytes back.
        text = ZELK_TRY(manifest::RemoveDependency(text, field, name, manifest::EmptyTable::Remove));
        changes += Sprintf("removed %s from %s of %s\n", name, field, t.Name);
      }
    }
    // Only manifests whose text changed are written.
    if (text != t.Manifest->Source) manifests.emplace_back(t.Manifest->Path, std::move(text));
  }
  return writeAndInstall(app, ctx, a, scope, manifests, changes);
}

Status runUpdate(App& app, const Context& ctx, const std::vector<std::string>& args) {
  editArguments a;
  ZELK_TRY(parseEditArguments("update", args, a, {{{"--latest"}, [&a]() -> Status {
                                                      a.latest = true;
                                                      return Ok();
                                                    }, {}}}));
  for (const std::string& arg : a.packages) ZELK_TRY(splitPackageArgument(arg, false));
  editScope scope = ZELK_TRY(selectPackages(app, ctx, a));

  // A name must be declared by a selected package or locked somewhere in
  // the project.
  if (!a.packages.empty()) {
    std::set<std::string, std::less<>> known;
    for (const workspace::Target& t : scope.targets) {
      for (const manifest::DependencyField& field : manifest::DependencyFields) {
        for (const auto& [name, wanted] : t.Manifest->DependenciesOf(field)) known.insert(name);
      }
    }
    std::string lockPath = platform::Join(scope.project.Root, "zelk.lock");
    if (platform::Stat(lockPath).ok()) {
      lockfile::File lock = ZELK_TRY(lockfile::Read(lockPath));
      for (const auto& [key, pkg] : lock.Packages) known.insert(pkg.Name);
    }
    for (const std::string& name : a.packages) {
      if (!known.contains(name)) return Errorf("%s is not a dependency of %s", name, labels(scope.targets));
    }
  }
  // With no names given, every dependency counts as named.
  auto named = [&](const std::string& name) {
    return a.packages.empty() || std::find(a.packages.begin(), a.packages.end(), name) != a.packages.end();
  };

  std::vector<std::pair<std::string, std::string>> manifests;
  std::string changes;
  if (a.latest) {
    resolve::Options ro;
    auto reg = ZELK_TRY(openRegistry(app, scope.project.Root, ro));
    auto latest = ZELK_TRY(specifier::ParseDeclared("latest"));
    for (const workspace::Target& t : scope.targets) {
      std::string text = t.Manifest->Source;
      for (const manifest::DependencyField& field : manifest::DependencyFields) {
        for (const auto& [name, wanted] : t.Manifest->DependenciesOf(field)) {
          // Workspace packages and specifiers that are neither registry ranges nor aliases keep
          // their values.
          if (!named(name) || scope.workspace->PackagesByName.contains(name)) continue;
          bool alias = wanted.Kind == specifier::KindAlias;
          if (wanted.Kind != specifier::KindRegistry && !alias) continue;
          if (Error err = ctx.Err(); !err.ok()) return err;
          const std::string& registryName = alias ? wanted.AliasName : name;
          std::string version =
              ZELK_TRY(resolve::NewestVersion(ctx, *reg->metadata, *scope.workspace, ro, registryName, latest));
          // The prefix here is always "^", whatever save-prefix says. For example, "^1.0.0" with
          // newest 2.3.1 becomes "^2.3.1", and an alias keeps its "npm:" form with the registry
          // name.
          std::string value = alias ? "npm:" + registryName + "@^" + version : "^" + version;
          // A value that is already current is neither written nor reported.
          if (value == wanted.Raw) continue;
          text = ZELK_TRY(manifest::SetDependency(text, field, name, value));
          changes += Sprintf("updated %s %s to %s in %s of %s\n", name, wanted.Raw, value, field, t.Name);
        }
      }
      if (text != t.Manifest->Source) manifests.emplace_back(t.Manifest->Path, std::move(text));
    }
  }
  resolve::Options& chosen = a.install.request.Resolution;
  // The named packages are unlocked; with no names, everything is unlocked. Without --latest no
  // manifest changes, and only the install runs.
  chosen.Unlock = a.packages;
  chosen.UnlockAll = a.packages.empty();
  return writeAndInstall(app, ctx, a, scope, manifests, changes);
}

}  // namespace zelk::cli
