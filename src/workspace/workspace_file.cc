#include "workspace/workspace_file.h"

#include <algorithm>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::workspace {
namespace {

// The largest workspace file read: far above any real one.
constexpr int64_t kMaxWorkspaceFileSize = 16 << 20;

std::string position(const std::string& path, const YAML::Mark& mark) {
  if (mark.is_null()) return path;
  return Sprintf("%s:%d:%d", path, mark.line + 1, mark.column + 1);
}

}  // namespace

Result<std::optional<WorkspaceFile>> ReadWorkspaceFile(const std::string& dir) {
  WorkspaceFile out;
  out.Path = platform::Join(dir, kWorkspaceFileName);
  Result<platform::FileInfo> info = platform::Stat(out.Path);
  if (!info.ok()) {
    if (platform::IsNotExist(info.error())) return std::optional<WorkspaceFile>();
    return Errorf("inspect %s: %w", out.Path, info.error());
  }
  if (info->Size > kMaxWorkspaceFileSize) return Errorf("%s: file is larger than 16 MiB", out.Path);
  std::string text = ZELK_TRY(platform::ReadFile(out.Path));
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Errorf("%s: %s", position(out.Path, e.mark), e.msg);
  }
  if (root.IsNull()) return std::optional<WorkspaceFile>(std::move(out));
  if (!root.IsMap()) return Errorf("%s: the file is not a mapping", position(out.Path, root.Mark()));
  YAML::Node packages = root["packages"];
  if (!packages || packages.IsNull()) return std::optional<WorkspaceFile>(std::move(out));
  if (!packages.IsSequence()) return Errorf("%s: packages is not a list", position(out.Path, packages.Mark()));
  for (const YAML::Node& item : packages) {
    if (!item.IsScalar() || item.Scalar().empty()) {
      return Errorf("%s: packages holds an entry that is not a pattern", position(out.Path, item.Mark()));
    }
    out.Packages.push_back(item.Scalar());
  }
  return std::optional<WorkspaceFile>(std::move(out));
}

Result<std::vector<std::string>> WorkspacePatterns(const std::string& dir, const manifest::Manifest& m) {
  std::optional<WorkspaceFile> file = ZELK_TRY(ReadWorkspaceFile(dir));
  if (!file || file->Packages.empty()) return m.Workspaces;
  if (m.Workspaces.empty()) return file->Packages;
  std::set<std::string> a(m.Workspaces.begin(), m.Workspaces.end());
  std::set<std::string> b(file->Packages.begin(), file->Packages.end());
  if (a != b) {
    return Errorf("%s: workspaces %q differ from the packages %q of %s", m.Path, m.Workspaces, file->Packages,
                  file->Path);
  }
  return m.Workspaces;
}

}  // namespace zelk::workspace
