/*
 * Gives each lockfile record its table of fields, which codec.h walks to decode, encode, find
 * unknown members and mark required tables as missing. Each field carries its JSON name and
 * whether it is written when empty. For a table of dependencies it also carries the edge kind it
 * contributes to the graph. The order of a tuple is the order in which members are written. For
 * Importer, the test shows it is also the order in which Graph::edges yields its edges. A
 * consteval check at the end rejects at compile time any table whose edge kinds are inconsistent.
 */
#pragma once

// The members of every lockfile record: one table per record, in the order
// they are written. Decoding, encoding, the check for unknown members, the
// tables a record must have and the edges of the dependency graph all
// follow these tables, so a new member is added here, where zelk fills
// it, and where zelk reads it. Whether a new member needs a new
// lockfileVersion is said beside kLockfileVersion (types.h).

#include <tuple>

#include "lockfile/graph.h"
#include "lockfile/internal/codec.h"
#include "lockfile/types.h"

namespace zelk::lockfile::detail {

// The specifier is written even when empty. The other three members appear only when set, so an
// ordinary resolved dependency is written as specifier and resolution alone.
template <>
struct schema<Dependency> {
  static constexpr auto fields = std::tuple{
      field<&Dependency::Specifier>{"specifier"},
      field<&Dependency::Resolution>{"resolution", omittedWhenEmpty},
      field<&Dependency::Alias>{"alias", omittedWhenEmpty},
      field<&Dependency::Skipped>{"skipped", omittedWhenEmpty},
  };
};

// optional is written as false too, because a bool has no empty() for the encoder to test.
template <>
struct schema<PeerMeta> {
  static constexpr auto fields = std::tuple{
      field<&PeerMeta::Optional>{"optional"},
  };
};

// Every member is omitted when empty, so an extension is written with only the declarations it
// adds. None of its dictionaries is ever marked missing.
template <>
struct schema<PackageExtension> {
  static constexpr auto fields = std::tuple{
      field<&PackageExtension::Dependencies>{"dependencies", omittedWhenEmpty},
      field<&PackageExtension::OptionalDependencies>{"optionalDependencies", omittedWhenEmpty},
      field<&PackageExtension::PeerDependencies>{"peerDependencies", omittedWhenEmpty},
      field<&PackageExtension::PeerDependenciesMeta>{"peerDependenciesMeta", omittedWhenEmpty},
  };
};

// All members are optional here: a version 2 record has no platform and can have no overrides or
// extensions. The settings record itself is still always written, as {} at the least.
template <>
struct schema<Settings> {
  static constexpr auto fields = std::tuple{
      field<&Settings::OS>{"os", omittedWhenEmpty},
      field<&Settings::CPU>{"cpu", omittedWhenEmpty},
      field<&Settings::Libc>{"libc", omittedWhenEmpty},
      field<&Settings::MinimumReleaseAge>{"minimumReleaseAge", omittedWhenEmpty},
      field<&Settings::MinimumReleaseAgeExclude>{"minimumReleaseAgeExclude", omittedWhenEmpty},
      field<&Settings::Overrides>{"overrides", omittedWhenEmpty},
      field<&Settings::PackageExtensions>{"packageExtensions", omittedWhenEmpty},
  };
};

// The version is omitted when the manifest has none. Name and path are always written.
template <>
struct schema<Workspace> {
  static constexpr auto fields = std::tuple{
      field<&Workspace::Name>{"name"},
      field<&Workspace::Version>{"version", omittedWhenEmpty},
      field<&Workspace::Path>{"path"},
  };
};

// The four declared tables and peerDependenciesMeta default to always. Decoding therefore starts
// with them missing, and an importer that leaves one out is rejected by validation.
// autoInstalledPeers may be absent. Each dependency table carries a distinct single-bit edge kind.
template <>
struct schema<Importer> {
  static constexpr auto fields = std::tuple{
      field<&Importer::Dependencies>{"dependencies", presence::always, kRegularEdge},
      field<&Importer::DevDependencies>{"devDependencies", presence::always, kDevEdge},
      field<&Importer::OptionalDependencies>{"optionalDependencies", presence::always, kOptionalEdge},
      field<&Importer::PeerDependencies>{"peerDependencies", presence::always, kPeerEdge},
      field<&Importer::PeerDependenciesMeta>{"peerDependenciesMeta"},
      field<&Importer::AutoInstalledPeers>{"autoInstalledPeers", omittedWhenEmpty, kAutoInstalledPeerEdge},
  };
};

// Six dictionaries are required tables. peerDependencies maps names to range text, so it must
// carry no edge kind. Switching a member between omitted and always changes the bytes written,
// which per types.h takes a new lockfileVersion.
template <>
struct schema<Package> {
  static constexpr auto fields = std::tuple{
      field<&Package::Name>{"name"},
      field<&Package::Version>{"version"},
      field<&Package::Resolved>{"resolved"},
      field<&Package::Integrity>{"integrity"},
      field<&Package::Source>{"source", omittedWhenEmpty},
      field<&Package::Commit>{"commit", omittedWhenEmpty},
      field<&Package::Dependencies>{"dependencies", presence::always, kRegularEdge},
      field<&Package::OptionalDependencies>{"optionalDependencies", presence::always, kOptionalEdge},
      field<&Package::PeerDependencies>{"peerDependencies"},
      field<&Package::PeerDependenciesMeta>{"peerDependenciesMeta"},
      field<&Package::PeerContext>{"peerContext"},
      field<&Package::ResolutionContext>{"resolutionContext"},
      field<&Package::OS>{"os", omittedWhenEmpty},
      field<&Package::CPU>{"cpu", omittedWhenEmpty},
      field<&Package::Libc>{"libc", omittedWhenEmpty},
      field<&Package::AutoInstalledPeers>{"autoInstalledPeers", omittedWhenEmpty, kAutoInstalledPeerEdge},
      field<&Package::OverrideScope>{"overrideScope", omittedWhenEmpty},
  };
};

// importers, workspaces and packages are required tables. settings is a record, so it is decoded
// in place rather than marked missing.
template <>
struct schema<File> {
  static constexpr auto fields = std::tuple{
      field<&File::LockfileVersion>{"lockfileVersion"},
      field<&File::Settings>{"settings"},
      field<&File::Importers>{"importers"},
      field<&File::Workspaces>{"workspaces"},
      field<&File::Packages>{"packages"},
  };
};

// Every table of dependencies is one kind of edge, and nothing else is.
template <class R>
consteval bool edgesAreDependencyTables() {
  // Folds over every field at compile time and fails on the first inconsistent one.
  bool ok = true;
  unsigned seen = 0;
  forEachField<R>([&](const auto& f) {
    // Only a dictionary of Dependency entries may carry an edge kind.
    bool table = std::is_same_v<typeOf<decltype(f)>, Dict<Dependency>>;
    unsigned kind = f.edge;
    // kind & (kind - 1) clears the lowest set bit, so it is zero only for a single bit. For
    // example 4 & 3 is 0, but 6 & 5 is 4. The seen mask also rejects a second table with the same
    // kind.
    bool one = kind != 0 && (kind & (kind - 1)) == 0 && (seen & kind) == 0;
    // A table without one valid kind, or any other field with a nonzero kind, fails.
    ok = ok && (table ? one : kind == 0);
    seen |= kind;
  });
  return ok;
}
// A breach stops compilation, before any edge lookup could pick the wrong table or walk a
// non-dependency one.
static_assert(edgesAreDependencyTables<Importer>() && edgesAreDependencyTables<Package>());

}  // namespace zelk::lockfile::detail
