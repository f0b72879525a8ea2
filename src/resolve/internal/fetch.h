#pragma once

// One metadata document from the registry: the request, a failure named
// for the package and classified, and the decoding.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "resolve/metadata.h"
#include "resolve/types.h"

namespace zelk::resolve {

// A metadata request that failed. Only a registry's "not found" is a verdict
// about the package; every other failure (the network, credentials, limits,
// server errors) may pass on its own and must not be written down as a
// missing package.
class fetchError final : public ErrorNode {
 public:
  fetchError(const std::string& name, Error cause, bool verdict);
  std::string Message() const override { return message_; }
  bool verdict() const { return verdict_; }

 private:
  std::string message_;
  bool verdict_;
};

// Whether a failure says something about the package itself (it does not
// exist, cannot be used, does not fit), so that an optional dependency may
// be skipped for it. Cancellation and failures to reach the registry are
// not: they end the resolution.
bool isVerdict(const Error& err);

// A metadata request that failed, named for the package.
Error fetchFailure(const std::string& name, Error cause);

// The document of name decoded, or the failure of its request (named by
// fetchFailure; cancellation as it is).
Result<packumentPtr> fetchDocument(const Context& ctx, Registry& registry, const std::string& name);

// Decodes the bytes of a document that arrived; a request that failed is
// named by fetchFailure (cancellation as it is).
Result<packumentPtr> decodeArrival(const std::string& name, Result<std::string> arrived);

// The dependencies of a chosen version whose documents the walk will ask
// for: the registry ones that the archive does not bundle.
std::vector<registryDependency> fetchedDependencies(const versionMetadata& meta);

// The version the walk will most likely choose for wanted in doc: the
// highest satisfying its range, or the one its tag names; null when none.
metadataPtr likelyChoice(const specifier::Specifier& wanted, std::string_view name, packument& doc);

}  // namespace zelk::resolve
