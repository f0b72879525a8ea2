/*
 * Finds, from a start directory, the nearest package.json and the nearest ancestor whose manifest
 * declares workspace patterns. The walk stats package.json in each directory up to the filesystem
 * root and reads every manifest it meets. The first becomes Package, and the first with patterns
 * becomes Root, whose discovered Project is searched for the member at PackageDir. With no such
 * ancestor, the nearest package is its own root.
 */
#include "workspace/locate.h"

#include "base/format.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/workspace_file.h"

namespace zelk::workspace {

std::string NotMemberError::Message() const { return Sprintf("%s is not a package in workspace %s", Package, Root); }

Result<Location> Locate(const std::string& start) {
  Location out;
  for (std::string dir = start;;) {
    std::string file = platform::Join(dir, "package.json");
    Result<platform::FileInfo> info = platform::Stat(file);
    if (info.ok()) {
      manifest::ManifestPtr m = ZELK_TRY(manifest::Read(file));
      if (!out.Package) {
        out.PackageDir = dir;
        out.Package = m;
      }
      if (!ZELK_TRY(WorkspacePatterns(dir, *m)).empty()) {
        // Dependency values concern the install, which checks them.
        out.Workspace = std::make_shared<const Project>(ZELK_TRY(Discover(dir, m, false)));
        out.Root = std::move(dir);
        out.RootManifest = std::move(m);
        if (out.PackageDir == out.Root) return out;
        for (const PackagePtr& pkg : out.Workspace->Packages) {
          if (platform::Clean(pkg->Dir) == out.PackageDir) out.Member = pkg;
        }
        if (!out.Member) return MakeError<NotMemberError>(out.PackageDir, out.Root);
        return out;
      }
    } else if (!platform::IsNotExist(info.error())) {
      return Errorf("inspect %s: %w", file, info.error());
    }
    std::string parent = platform::Dir(dir);
    // Dir of the filesystem root returns it unchanged, which ends the walk.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  if (!out.Package) return Errorf("no package.json found from %s", start);
  out.Root = out.PackageDir;
  out.RootManifest = out.Package;
  return out;
}

}  // namespace zelk::workspace
