#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

// The executables a package declares in its "bin" member, linked into the
// .bin directory of the node_modules directory that holds the package.
namespace zelk::install {

// How the package's manifest is read: registry packages as published
// packages write it, workspace packages with the project's full rules.
enum class manifestRules { installed, project };

// Links every executable of the package installed as installedName in
// nodeModules (the package sits at nodeModules/installedName, a copy or a
// link to packageDir). Each gets .bin/<name> (a relative symbolic link, or
// the shell shim when the target is not executable) and .bin/<name>.cmd.
// The created paths, relative to nodeModules, are added to created when
// given. A workspace package's target that is not built yet is linked
// anyway. An installed package's bin values that are not strings are
// skipped, each with a warning added to warnings when given.
Status createBins(const std::string& packageDir, const std::string& nodeModules, std::string_view installedName,
                  std::set<std::string>* created, manifestRules rules = manifestRules::installed,
                  std::set<std::string>* warnings = nullptr);

// Removes the .bin entries of the package's executables that lead into its
// copy at nodeModules/installedName; an entry of the same name that
// another package wrote stays.
Status removeBins(const std::string& packageDir, const std::string& nodeModules, std::string_view installedName);

// The two launcher texts for a target path r relative to the .bin directory.
std::string shellShim(std::string_view r);
std::string commandShim(std::string_view r);

// Writes the shell shim for r at path with mode 0755.
Status writeShellShim(const std::string& path, std::string_view r);

}  // namespace zelk::install
