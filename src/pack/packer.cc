/*
 * Packs one or more packages into archive files. Pack resolves its directories, selectPackages
 * picks the packages, and preflightPackages builds and checks every packed manifest before any
 * directory is created or script run. packOne then handles the packages in order. It runs prepack
 * and prepare, rereads the manifest and workspace, and builds the archive through PackDirectory.
 * It then writes the archive, runs postpack and fills the Artifact with checksums. The first error
 * ends the run.
 */
#include "pack/packer.h"

#include <map>
#include <set>

#include "base/format.h"
#include "manifest/manifest.h"
#include "pack/archive.h"
#include "pack/internal/files.h"
#include "pack/manifest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/select.h"

namespace zelk::pack {
namespace {

// Falls back to . when no relative path can be formed or the relative path is empty.
std::string relativePackagePath(const std::string& root, const std::string& dir) {
  auto rel = platform::Rel(root, dir);
  if (!rel.ok() || rel->empty()) return ".";
  return *rel;
}

// Runs the checks that need no scripts for every selected package, so one bad package stops the
// run before anything is packed. The producers map, keyed by filename, catches two packages whose
// name and version give the same artifact file.
Status preflightPackages(const std::vector<selectedPackage>& packages, const workspace::Project* project) {
  std::map<std::string, std::string> producers;
  for (const selectedPackage& p : packages) {
    manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(p.dir, "package.json")));
    publishConfig config = ZELK_TRY(readPublishConfig(*m));
    std::string packed = ZELK_TRY(packedManifest(*m, project, config.Raw));
    // These results are discarded; only the errors matter here.
    ZELK_TRY(stringArrayField(*m, "files"));
    ZELK_TRY(mandatoryPaths(*m, packed));
    // packedManifest has already refused a manifest without a version, so Version is set here.
    std::string filename = artifactFilename(m->Name, m->Version->String());
    auto [it, fresh] = producers.try_emplace(filename, m->Name);
    if (!fresh) {
      return Errorf("packages %q and %q produce the same artifact filename %s", it->second, m->Name, filename);
    }
  }
  return Ok();
}

// The directory packed instead of the package directory: a real directory
// below it, reached without symbolic links.
Result<std::string> publishDirectory(const std::string& packageDir, const std::string& directory) {
  std::string dir = platform::Join(packageDir, directory);
  // Lstat inspects the last component itself, so a link to a directory is refused rather than
  // followed.
  auto info = platform::Lstat(dir);
  if (!info.ok()) return Errorf("read publish directory %s: %w", dir, info.error());
  if (info->IsSymlink()) return Errorf("publish directory %s must not be a symbolic link", dir);
  if (!info->IsDir()) return Errorf("publish directory %s is not a directory", dir);
  auto resolved = platform::EvalSymlinks(dir);
  if (!resolved.ok()) return Errorf("resolve publish directory %s: %w", dir, resolved.error());
  // A link anywhere along the path makes the resolved absolute path differ. Take out as a link and
  // directory out/dist: dist is a real directory, yet this comparison fails.
  auto a = platform::Abs(dir);
  auto b = platform::Abs(*resolved);
  if (!a.ok() || !b.ok() || *a != *b) return Errorf("publish directory %s must not traverse symbolic links", dir);
  return dir;
}

Result<Artifact> packOne(const Context& ctx, const LifecycleRunner* lifecycle, const selectedPackage& p,
                         const workspace::Location& where, const std::string& invocationDir,
                         const std::string& destination, bool dryRun) {
  // The context is checked between steps, so cancellation takes effect between scripts, reads and
  // writes.
  if (ctx.Done()) return ctx.Err();
  if (lifecycle) ZELK_TRY(lifecycle->RunLifecycleEvents(ctx, p.dir, invocationDir, "pack", {"prepack", "prepare"}));
  if (ctx.Done()) return ctx.Err();
  // The scripts may have changed the manifest, or the workspace.
  manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(p.dir, "package.json")));
  std::shared_ptr<const workspace::Project> project;
  // The project is rediscovered for the same reason; it stays null outside a workspace.
  if (where.Workspace) project = std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(where.Root)));
  packedDirectory built = ZELK_TRY(PackDirectory(*m, p.dir, where.Root, project.get()));
  builtArchive& a = built.archive;
  std::string& packed = built.manifest;
  if (ctx.Done()) return ctx.Err();

  Artifact r;
  r.Name = m->Name;
  r.Version = m->Version->String();
  r.Filename = artifactFilename(r.Name, r.Version);
  // A dry run writes nothing and leaves Path empty, yet postpack still runs and checksums are
  // still computed.
  if (!dryRun) {
    r.Path = platform::Join(destination, r.Filename);
    ZELK_TRY(writeArtifact(r.Path, a.bytes));
  }
  if (ctx.Done()) return ctx.Err();
  if (lifecycle) ZELK_TRY(lifecycle->RunLifecycleEvents(ctx, p.dir, invocationDir, "pack", {"postpack"}));
  checksumPair sums = checksums(a.bytes);
  r.Size = static_cast<int64_t>(a.bytes.size());
  r.UnpackedSize = a.unpackedSize;
  r.Shasum = std::move(sums.shasum);
  r.Integrity = std::move(sums.integrity);
  r.Files = std::move(a.files);
  r.Manifest = std::move(packed);
  return r;
}

}  // namespace

// Files come from the publish directory when one is set. The package directory still supplies the
// manifest and licence inheritance, and a non-null project marks a workspace member.
Result<packedDirectory> PackDirectory(const manifest::Manifest& m, const std::string& dir,
                                            const std::string& rootDir, const workspace::Project* project) {
  publishConfig config = ZELK_TRY(readPublishConfig(m));
  std::string source = dir;
  if (!config.Directory.empty()) source = ZELK_TRY(publishDirectory(dir, config.Directory));
  packedDirectory out;
  out.manifest = ZELK_TRY(packedManifest(m, project, config.Raw));
  std::vector<archiveFile> files = ZELK_TRY(collectFiles(source, dir, rootDir, project != nullptr, m, out.manifest));
  out.archive = ZELK_TRY(createArchive(files));
  return out;
}

Packer NewPacker(const LifecycleRunner* lifecycle) { return Packer{lifecycle}; }

// Without recursion or filters, only the located package is packed, workspace or not. Otherwise it
// takes every workspace package, or the union of filter matches. Packages are deduplicated by name
// and ordered by their Path.
Result<selection> selectPackages(const std::string& start, bool recursive,
                                 const std::vector<std::string>& filters) {
  auto info = platform::Stat(start);
  if (!info.ok()) return Errorf("read package directory %s: %w", start, info.error());
  if (!info->IsDir()) return Errorf("package path %s is not a directory", start);
  selection out;
  out.where = ZELK_TRY(workspace::Locate(start));
  const workspace::Location& w = out.where;
  if (!recursive && filters.empty()) {
    out.packages.push_back({w.PackageDir, relativePackagePath(w.Root, w.PackageDir)});
    return out;
  }
  if (!w.Workspace) return NewError("recursive or filtered packing requires a workspace root");
  std::map<std::string, workspace::PackagePtr> byName;
  if (filters.empty()) {
    for (const workspace::PackagePtr& pkg : w.Workspace->Packages) byName.try_emplace(pkg->Manifest->Name, pkg);
  }
  for (const std::string& filter : filters) {
    for (const workspace::PackagePtr& pkg : ZELK_TRY(workspace::FilterPackages(*w.Workspace, filter))) {
      byName.try_emplace(pkg->Manifest->Name, pkg);
    }
  }
  std::map<std::string, std::string> byPath;
  for (const auto& [name, pkg] : byName) byPath.emplace(pkg->Path, pkg->Dir);
  for (const auto& [path, dir] : byPath) out.packages.push_back({platform::Clean(dir), path});
  return out;
}

Result<std::vector<Artifact>> Packer::Pack(const Context& ctx, const Options& o) const {
  // Destination falls back to the invocation directory, which falls back to the start directory. A
  // relative destination is joined to it, so out with invocation /w gives /w/out.
  std::string start = ZELK_TRY(platform::Abs(o.Dir.empty() ? "." : o.Dir));
  std::string invocation = o.InvocationDir.empty() ? start : ZELK_TRY(platform::Abs(o.InvocationDir));
  std::string destination = o.Destination.empty()       ? invocation
                            : o.Destination.starts_with('/') ? o.Destination
                                                             : platform::Join(invocation, o.Destination);
  selection s = ZELK_TRY(selectPackages(start, o.Recursive, o.Filters));
  ZELK_TRY(preflightPackages(s.packages, s.where.Workspace.get()));
  if (!o.DryRun) {
    // The destination is created only after preflight passes.
    if (Status st = platform::MkdirAll(destination, 0755); !st.ok()) {
      return Errorf("create pack destination %s: %w", destination, st.error());
    }
  }
  std::vector<Artifact> results;
  for (const selectedPackage& p : s.packages) {
    results.push_back(ZELK_TRY(packOne(ctx, Lifecycle, p, s.where, invocation, destination, o.DryRun)));
  }
  return results;
}

}  // namespace zelk::pack
