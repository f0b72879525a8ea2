// Versions chosen so that the peers at one level fit.
//
// The dependencies of one level (an importer's, or one package's) are
// first each given the highest version their range admits. Where a peer
// then does not fit, another version in range is taken when one fits, in
// two passes over the level, names in byte order:
//
// 1. Providers: a dependency that a package beside it asks for as a peer,
//    in a range its version is outside, takes the highest version of its
//    own range that fits (typescript ^5 declared beside typedoc 0.25.13,
//    whose peer stops at 5.4.x, takes 5.4.5 rather than 5.9.3).
// 2. Dependents: a package with a peer that is provided, beside it or from
//    an enclosing level, in a version outside the peer's range takes the
//    highest version of its range that fits (a plugin whose newest version
//    wants typescript >=6 takes the newest one that accepts the typescript
//    installed).
//
// A version fits when every peer relation it takes part in holds: each
// peer range on its name of the packages beside it admits it, and each of
// its own peers that is provided (required or optional: a peer present is
// a peer used) is provided in range. It must also suit the target
// platform and, below a package, need no provider that the package's
// identity does not name (its peer needs within the package's), so that
// one identity key always means one subtree. A move therefore breaks no
// relation that held. A move of a dependent can let a provider fit, so the
// two passes repeat while they move something, a few rounds at most.
//
// Versions kept from an earlier resolution never move, and neither do
// dist-tags, workspace packages, sources and providers of enclosing
// levels. When no version fits, the highest stays and the peer's warning
// is given as before. Only documents already fetched are read, except
// that below a package the dependencies of a version taken are looked at
// for its peer needs, as building it would do anyway.

#include <algorithm>
#include <utility>

#include "resolve/internal/graph.h"
#include "resolve/platform.h"

namespace zelk::resolve {

namespace {

struct peerRequest {
  std::string dependent;
  specifier::Specifier wanted;
};
using peerRequests = std::map<std::string, std::vector<peerRequest>, std::less<>>;

// The peer ranges that the packages of the level ask for, by name.
peerRequests requestsOf(const dependencyRecords& records) {
  peerRequests out;
  for (const auto& [name, record] : records) {
    if (!record.chosen || !record.chosen->metadata) continue;
    for (peerDeclaration& peer : readPeers(*record.chosen->metadata)) {
      if (peer.wanted && peer.name != name) out[peer.name].push_back({name, std::move(*peer.wanted)});
    }
  }
  return out;
}

bool askedInRange(const peerRequests& requests, const std::string& name, std::string_view actualName,
                  const semver::Version& version) {
  auto asked = requests.find(name);
  if (asked == requests.end()) return true;
  return std::all_of(asked->second.begin(), asked->second.end(), [&](const peerRequest& request) {
    return request.dependent == name || peerSatisfied(request.wanted, actualName, version);
  });
}

bool providedInRange(const versionMetadata& meta, const std::string& name, const providers& visible) {
  for (const peerDeclaration& peer : readPeers(meta)) {
    if (!peer.wanted || peer.name == name) continue;
    const selection* provider = visible.find(peer.name);
    if (provider != nullptr && !peerSatisfied(*peer.wanted, *provider)) return false;
  }
  return true;
}

}  // namespace

Status graphBuilder::fitPeers(const Context& ctx, dependencyRecords& records, const providers& inherited,
                              const nameSet* within) {
  providers visible(&inherited);
  for (const auto& [name, record] : records) {
    if (record.chosen) visible.set(name, record.chosen);
  }
  peerRequests requests = requestsOf(records);
  auto fits = [&](const std::string& name, const selected& version) {
    return askedInRange(requests, name, records.at(name).chosen->actualName, version.Version) &&
           providedInRange(*version.Metadata, name, visible) &&
           platformPossible(*version.Metadata).Compatible;
  };
  // Takes the highest version of name's range that fits, if there is one.
  auto refit = [&](const std::string& name, selectedDependency& record) -> Status {
    const std::string registryName = record.chosen->actualName;
    packumentPtr doc = ZELK_TRY(documents_.get(ctx, registryName));  // already fetched for the record
    auto accept = [&](const selected& version) -> Result<bool> { return fits(name, version); };
    std::optional<selected> found = ZELK_TRY(selectAccepted(registryName, *record.refit, *doc, accept));
    if (!found) return Ok();
    if (within != nullptr) {
      auto needs = packagePeerNeeds(ctx, *registryChoice(registryName, *found));
      if (!needs.ok()) {
        if (isVerdict(needs.error())) return Ok();  // that version cannot be had: the highest stays
        return std::move(needs).error();
      }
      if (!std::includes(within->begin(), within->end(), (*needs)->begin(), (*needs)->end())) return Ok();
    }
    record.chosen = registrySelection(registryName, std::move(*found));
    visible.set(name, record.chosen);
    requests = requestsOf(records);
    return Ok();
  };
  // A move on one side can let the other side fit: a dependent that gives
  // up a peer range its provider could not meet lets the provider meet the
  // others. The passes repeat while they move something, a few rounds at
  // most, so that the outcome stays the same for the same documents.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    bool moved = false;
    for (bool dependents : {false, true}) {
      for (auto& [name, record] : records) {
        if (!record.refit || !record.chosen || !record.chosen->metadata) continue;
        const selection& current = *record.chosen;
        bool wrong = dependents ? !providedInRange(*current.metadata, name, visible)
                                : !askedInRange(requests, name, current.actualName, current.version);
        if (!wrong) continue;
        selectionPtr before = record.chosen;
        ZELK_TRY(refit(name, record));
        moved = moved || record.chosen != before;
      }
    }
    if (!moved) break;
  }
  return Ok();
}

}  // namespace zelk::resolve
