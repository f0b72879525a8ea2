#include "cli/commands.h"

#include "base/format.h"

namespace zelk::cli {

const char* const kInstallUsage = R"(Usage: zelk install [options] [directory]

Install exact dependencies into isolated node_modules trees.

Options:
      --frozen-lockfile   require manifests to match the existing zelk.lock
      --lockfile-only     update zelk.lock without installing packages
      --no-lockfile       resolve and install without reading or writing zelk.lock
      --offline           require every artifact to exist in the verified cache
      --cache <dir>       use this package artifact cache directory
      --ignore-scripts    run no lifecycle scripts, the project's own included
      --force             reinstall even when the trees are up to date
      --copy              copy package files instead of linking them from the store
      --json              emit a machine-readable summary)";

const char* const kPackUsage = R"(Usage: zelk pack [options] [directory]

Create deterministic npm-compatible package tarballs.

Options:
  -r, --recursive           pack every workspace package
      --filter <selector>   select a package name or workspace path glob
      --destination <dir>   write artifacts to this directory
      --dry-run             inspect artifacts without writing them
      --json                emit machine-readable results)";

const char* const kPublishUsage = R"(Usage: zelk publish [options] [directory]

Safely publish npm packages after a complete workspace preflight.

Options:
  -r, --recursive           publish selected non-private workspace packages
      --filter <selector>   select a package name or workspace path glob
      --tag <tag>           publish under this dist-tag
      --dry-run             preflight without credentials or registry mutation
  -y, --yes                 deliberately confirm without an interactive prompt
      --allow-dirty         permit a dirty git working tree (warning displayed)
      --allow-branch        permit a branch other than main/master (warning displayed)
      --no-git-checks       disable git checks (warning displayed)
      --summary <file>      write the machine-readable outcome as JSON
      --json                emit the machine-readable outcome to stdout)";

const char* const kRunUsage = R"(Usage: zelk run [options] [<script> [-- arguments]]

Run a package.json script. Workspace scripts run sequentially in deterministic
dependency-first order. Without a script name, list the scripts.

Options:
  -r, --recursive           select every workspace package
      --filter <selector>   select a package name or workspace path glob
      --include-dependencies
                            include transitive workspace dependencies
      --include-dependents  include transitive workspace dependents
      --dependencies-only   run transitive dependencies, excluding selections
      --dependents-only     run transitive dependents, excluding selections
      --if-present          skip selected packages missing the script
      --cwd <directory>     locate the package/workspace from this directory
      --json                list the scripts as JSON (no script name))";

const char* const kExecUsage = R"(Usage: zelk exec [--] <executable> [arguments]

Run an executable from node_modules/.bin in the current directory, with the
environment of package scripts. Its exit status becomes zelk's.)";

Error notAvailable(const std::string& name) { return Errorf("zelk %s is not available yet", name); }

}  // namespace zelk::cli
