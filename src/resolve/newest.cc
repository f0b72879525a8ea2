/*
 * Works out the version a new declaration would get. It builds fresh lockfile settings from the
 * project's manifest and options, then fetches the registry document for the name, or for the
 * alias target when there is one. It then picks from that document by dist-tag or by range, the
 * same way a resolution does.
 */
#include "resolve/newest.h"

#include "resolve/internal/documents.h"
#include "resolve/internal/graph.h"

namespace zelk::resolve {

Result<std::string> NewestVersion(const Context& ctx, Registry& registry, const workspace::Project& project,
                                  const Options& options, const std::string& name,
                                  const specifier::Specifier& wanted) {
  lockfile::File lock = lockfile::New(settingsFor(*project.Manifest, options));
  // Publish times are only asked for when a minimum release age is set, since only that setting
  // reads them.
  if (!lock.Settings.MinimumReleaseAge.empty()) registry.RequestPublishTimes();
  keptVersions none;
  documents docs(&registry, nullptr, lock.Settings, none);
  const std::string& registryName = wanted.Kind == specifier::KindAlias ? wanted.AliasName : name;
  packumentPtr doc = ZELK_TRY(docs.get(ctx, registryName));
  selected picked = wanted.Kind == specifier::KindTag ? ZELK_TRY(selectTag(registryName, wanted.Tag, *doc))
                                                      : ZELK_TRY(selectVersion(registryName, wanted.Range, *doc));
  return picked.Version.String();
}

}  // namespace zelk::resolve
