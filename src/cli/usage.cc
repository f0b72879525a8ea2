/*
 * Holds the help texts of the install, ci, pack, publish, run, exec, add, remove, update, why and
 * ls commands as constant C strings. The texts of commands that install packages end with
 * ZELK_INSTALL_RUN_OPTIONS, joined by adjacent string-literal concatenation at compile time, so
 * their shared options are written once. The other texts are raw literals, whose line breaks and
 * column alignment are taken exactly as written. No text ends with a newline: each raw literal
 * closes right after its last line, and the macro's last line has none.
 */
#include "cli/internal/commands.h"

namespace zelk::cli {

// The options of every command that installs, as their usage texts list them.
#define ZELK_INSTALL_RUN_OPTIONS                                                              \
  "      --offline           use only cached registry documents and archives: no network\n"  \
  "      --prefer-offline    use cached registry documents without asking whether they changed\n" \
  "      --cache <dir>       use this package artifact cache directory\n"                     \
  "      --ignore-scripts    run no lifecycle scripts, the project's own included\n"          \
  "      --force             reinstall even when the trees are up to date\n"                  \
  "      --copy              copy package files instead of linking them from the store\n"     \
  "      --json              emit a machine-readable summary\n"                              \
  "  -g, --global            refused: global installs are not supported; use zelk dlx"

// Ordinary literals with \n escapes, followed by the macro through adjacent-literal concatenation.
// Option descriptions start at the same column as the macro's lines, and a new option has to keep
// that alignment so the joined text lines up.
const char* const kInstallUsage =
    "Usage: zelk install [options] [directory]\n"
    "       zelk install [options] <package>[@range|@tag]...   (as zelk add)\n"
    "\n"
    "Install exact dependencies into isolated node_modules trees. Without a\n"
    "directory, the project the working directory lies in is installed whole.\n"
    "A word that is neither a path nor a directory holding a package.json\n"
    "names a package to add, with the options of zelk add. Alias: i.\n"
    "\n"
    "Options:\n"
    "      --frozen-lockfile   require manifests to match the existing zelk.lock\n"
    "                          (the default when CI is set and zelk.lock exists)\n"
    "      --no-frozen-lockfile  update zelk.lock as needed, even when CI is set\n"
    "      --lockfile-only     update zelk.lock without installing packages\n"
    "      --no-lockfile       resolve and install without reading or writing zelk.lock\n"
    "      --prod, --production  leave out devDependencies and what only they need\n"
    "      --omit <kind>       leave out dev, optional or peer dependencies (repeatable)\n" ZELK_INSTALL_RUN_OPTIONS;

// The --prod and --omit lines repeat those of kInstallUsage word for word rather than coming from
// a shared macro, so a change to either text has to be made in both. Neither --frozen-lockfile nor
// --lockfile-only is listed here.
const char* const kCiUsage =
    "Usage: zelk ci [options] [directory]\n"
    "\n"
    "Install exactly what zelk.lock records into fresh node_modules trees: the\n"
    "manifests must match the lockfile, and nothing of the previous trees is\n"
    "kept. Fails when the project has no zelk.lock.\n"
    "\n"
    "Options:\n"
    "      --prod, --production  leave out devDependencies and what only they need\n"
    "      --omit <kind>       leave out dev, optional or peer dependencies (repeatable)\n" ZELK_INSTALL_RUN_OPTIONS;

// Inside a raw literal every space and line break is kept, so the description column is aligned by
// hand. The closing )" directly after the last option is what leaves the text without a trailing
// newline.
const char* const kPackUsage = R"(Usage: zelk pack [options] [directory]

Create deterministic npm-compatible package tarballs.

Options:
  -r, --recursive           pack every workspace package
      --filter <selector>   select a package name or workspace path glob
      --destination <dir>   write artifacts to this directory
      --dry-run             inspect artifacts without writing them
      --json                emit machine-readable results)";

// The --summary and --json lines name the two destinations of the machine-readable outcome: a file
// and standard output.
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

// --include-dependencies is wider than the option column, so its description moves to the next
// line at the usual column. The closing sentence documents that a name which is no zelk command
// runs as a script.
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
  -s, --silent              print no "> pkg@1.0.0 script" banner (it goes to
                            standard error)
      --cwd <directory>     locate the package/workspace from this directory
      --json                list the scripts as JSON (no script name)

A name that is no zelk command runs as a script too: zelk test is zelk run test.)";

// The usage line puts -s before an optional --. The text documents -s as accepted but without
// effect, because exec prints no banner.
const char* const kExecUsage = R"(Usage: zelk exec [-s] [--] <executable> [arguments]

Run an executable from node_modules/.bin (nearest first, up to the project
root), else from PATH, in the current directory, with the environment of
package scripts. Its exit status becomes zelk's.

Options:
  -s, --silent              accepted for the habit: exec prints no banner)";

// Built the same way as kInstallUsage. The description of --save-peer continues on a second line,
// indented to the description column.
const char* const kAddUsage =
    "Usage: zelk add [options] <package>[@range|@tag]...\n"
    "\n"
    "Add dependencies to package.json and install. Without a range, the newest\n"
    "version is written as ^version.\n"
    "\n"
    "Options:\n"
    "  -P, --save-prod         write to dependencies (the default)\n"
    "  -D, --save-dev          write to devDependencies\n"
    "  -O, --save-optional     write to optionalDependencies\n"
    "      --save-peer         write to peerDependencies, and to devDependencies\n"
    "                          so that the package itself can use it\n"
    "  -E, --save-exact        write the exact version, without ^\n"
    "      --filter <selector> change the selected workspace packages\n"
    "  -w, --workspace-root    change the workspace root\n" ZELK_INSTALL_RUN_OPTIONS;

// Built the same way as kInstallUsage, with the workspace-selection options of add.
const char* const kRemoveUsage =
    "Usage: zelk remove [options] <package>...\n"
    "\n"
    "Remove dependencies from every dependency table of package.json and install.\n"
    "Aliases: rm, uninstall, un.\n"
    "\n"
    "Options:\n"
    "      --filter <selector> change the selected workspace packages\n"
    "  -w, --workspace-root    change the workspace root\n" ZELK_INSTALL_RUN_OPTIONS;

// Here --filter and -w qualify --latest only, as their descriptions state.
const char* const kUpdateUsage =
    "Usage: zelk update [options] [<package>...]\n"
    "\n"
    "Resolve the named packages (every package when none is named) again within\n"
    "their ranges, keep every other locked version, and install. Alias: up.\n"
    "\n"
    "Options:\n"
    "      --latest            rewrite the ranges to ^ the newest version\n"
    "      --filter <selector> the packages whose ranges --latest rewrites\n"
    "  -w, --workspace-root    the workspace root, for --latest\n" ZELK_INSTALL_RUN_OPTIONS;

// The text marks -r as the default. runWhy in src/cli/tree.cc passes filters.empty() || recursive
// to loadTree, so every importer is searched unless --filter is given.
const char* const kWhyUsage = R"(Usage: zelk why [options] <package>[@range]

Show every path from a project package to each installed copy of a package,
as zelk.lock records them.

Options:
  -r, --recursive           look from every workspace package (the default)
      --filter <selector>   look from the selected workspace packages only
      --json                emit the paths as JSON)";

// The default depth of 0 written here matches treeArguments::depth. runLs raises the depth to
// kUnlimitedDepth when package names are given without --depth, and the --depth parser accepts
// both Infinity and infinity.
const char* const kLsUsage = R"(Usage: zelk ls [options] [<package>...]

List the dependencies that zelk.lock records for the current package. With
package names, show only the paths to those packages, however deep. Alias:
list.

Options:
      --depth <n>           show dependencies n levels below the direct ones
                            (0; Infinity for every level)
  -r, --recursive           list every workspace package
      --filter <selector>   list the selected workspace packages
      --json                emit the tree as JSON)";

}  // namespace zelk::cli
