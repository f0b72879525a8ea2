#pragma once

// A small, valid lockfile shared by the module's tests: a root importer and
// one workspace package, a registry alias, a skipped optional dependency, an
// unresolved importer peer, and a snapshot whose key carries the provider of
// its peer.

#include <string>

#include "lockfile/types.h"

namespace zelk::lockfile::testing {

inline Package snapshot(std::string name, std::string version) {
  Package p = NewPackage();
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Resolved = "https://r.example/" + p.Name + "/-/" + p.Name + "-" + p.Version + ".tgz";
  p.Integrity = "sha512-" + p.Name;
  return p;
}

inline Dependency resolved(std::string specifier, std::string resolution) {
  return Dependency{std::move(specifier), std::move(resolution), "", ""};
}

// Stores p under the key its content calls for and returns the key.
inline std::string store(File& f, const Package& p) {
  std::string key = detail::expectedPackageID(p);
  f.Packages[key] = p;
  return key;
}

struct Fixture {
  File file;
  std::string reactDom;  // the key of the react-dom snapshot
};

inline Fixture validFixture() {
  Fixture fx;
  File& f = fx.file;
  f = New(Settings{});

  Package react = snapshot("react", "18.2.0");
  react.Dependencies["loose-envify"] = resolved("^1.1.0", "loose-envify@1.4.0");
  store(f, react);
  store(f, snapshot("loose-envify", "1.4.0"));
  store(f, snapshot("left-pad", "1.3.0"));
  Package scheduler = snapshot("scheduler", "0.23.0");
  store(f, scheduler);

  Package reactDom = snapshot("react-dom", "18.2.0");
  reactDom.PeerDependencies["react"] = "^18.2.0";
  reactDom.PeerContext["react"] = "18.2.0";
  reactDom.ResolutionContext["react"] = "react@18.2.0";
  reactDom.Dependencies["scheduler"] = resolved("^0.23.0", "scheduler@0.23.0");
  fx.reactDom = store(f, reactDom);

  Importer root = NewImporter();
  root.Dependencies["react"] = resolved("^18.0.0", "react@18.2.0");
  root.Dependencies["react-dom"] = resolved("^18.0.0", fx.reactDom);
  root.Dependencies["a"] = resolved("workspace:*", "workspace:packages/a");
  root.DevDependencies["pad"] = Dependency{"npm:left-pad@^1.3.0", "left-pad@1.3.0", "left-pad", ""};
  root.OptionalDependencies["fsevents"] = Dependency{"^2.3.0", "", "", "platform"};
  root.PeerDependencies["typescript"] = Dependency{"^5.0.0", "", "", ""};
  f.Importers["."] = root;

  Importer a = NewImporter();
  a.Dependencies["left-pad"] = resolved("^1.0.0", "left-pad@1.3.0");
  f.Importers["packages/a"] = a;
  f.Workspaces["packages/a"] = Workspace{"a", "1.0.0", "packages/a"};
  return fx;
}

}  // namespace zelk::lockfile::testing
