/*
 * Fetches and decodes package metadata, wrapping registry failures so messages name the package.
 * Each wrapped error records whether it is a verdict: a not-found answer the resolver may act on,
 * such as skipping an optional dependency. Cancellation and deadline errors pass through unwrapped
 * and never count as verdicts. The file also lists a version's registry dependencies for
 * announcing to a prefetcher, and previews which version a specifier would pick.
 */
#include "resolve/internal/fetch.h"

#include "base/format.h"
#include "registry/errors.h"

namespace zelk::resolve {

namespace {

bool isCanceled(const Error& err) { return Is(err, Canceled()) || Is(err, DeadlineExceeded()); }

}  // namespace

fetchError::fetchError(const std::string& name, Error cause, bool verdict)
    : ErrorNode({cause}), message_(Sprintf("get registry metadata for %s: %s", name, cause.Message())),
      verdict_(verdict) {}

// An error that is not a fetchError, such as a decode or selection failure, counts as a verdict. A
// fetchError counts only when its cause was not-found. For example, a 404 is a verdict, but a
// failed connection wrapped here is not.
bool isVerdict(const Error& err) {
  if (isCanceled(err)) return false;
  const fetchError* fetch = As<fetchError>(err);
  return fetch == nullptr || fetch->verdict();
}

Error fetchFailure(const std::string& name, Error cause) {
  // Returning cancellation unwrapped lets isVerdict and callers recognise it at once.
  if (isCanceled(cause)) return cause;
  return MakeError<fetchError>(name, cause, registry::IsNotFound(cause));
}

Result<packumentPtr> decodeArrival(const std::string& name, Result<std::string> arrived) {
  if (!arrived.ok()) return fetchFailure(name, std::move(arrived).error());
  return decodePackument(name, std::move(*arrived));
}

Result<packumentPtr> fetchDocument(const Context& ctx, Registry& registry, const std::string& name) {
  return decodeArrival(name, registry.GetPackage(ctx, name));
}

std::vector<registryDependency> fetchedDependencies(const versionMetadata& meta) {
  std::vector<registryDependency> out;
  for (const stringMap* table : {&meta.Dependencies, &meta.OptionalDependencies}) {
    for (const auto& [name, text] : *table) {
      // Bundled names are skipped because the archive already carries them.
      if (meta.bundles(name)) continue;
      auto dep = parseRegistryDependency(name, name, text);
      // Entries that fail to parse, or that name no registry package, are dropped rather than
      // reported.
      if (dep.ok() && !dep->RegistryName.empty()) out.push_back(std::move(*dep));
    }
  }
  return out;
}

metadataPtr likelyChoice(const specifier::Specifier& wanted, std::string_view name, packument& doc) {
  auto picked = wanted.Kind == specifier::KindTag ? selectTag(name, wanted.Tag, doc)
                                                  : selectVersion(name, wanted.Range, doc);
  // A failed selection gives a null pointer instead of an error.
  return picked.ok() ? picked->Metadata : nullptr;
}

}  // namespace zelk::resolve
