/*
 * Implements zelk run. parseRunArguments fills script::Options from an option table plus a
 * positional handler that takes the script name and all later arguments. With no script name,
 * runScript lists the selected packages' scripts as text or as JSON. Otherwise it runs the script
 * through a script::Runner, and a missing-script failure is wrapped with a hint built from the
 * package's own script names.
 */
#include "cli/internal/run.h"

#include "cli/app.h"
#include "cli/internal/commands.h"
#include "cli/internal/suggest.h"
#include "json/write.h"
#include "script/runner.h"
#include "platform/path.h"
#include "workspace/select.h"

namespace zelk::cli {

Result<runArguments> parseRunArguments(const std::vector<std::string>& args) {
  runArguments out;
  script::Options& o = out.options;
  // Returns a closure that sets the given field to true, so repeating a flag is harmless.
  auto flag = [](bool& field) { return [&field]() -> Status { field = true; return Ok(); }; };
  // Each entry has option spellings, a no-value action and a value action. A bare "--" before any
  // script name is a usage error.
  const std::vector<option> table = {
      {{"-r", "--recursive"}, flag(o.Select.Recursive), {}},
      {{"--filter"}, {}, [&o](std::string v) -> Status { o.Select.Filters.push_back(std::move(v)); return Ok(); }},
      {{"--cwd"}, {}, [&out](std::string v) -> Status { out.cwd = std::move(v); return Ok(); }},
      {{"--include-dependencies"}, flag(o.Select.IncludeDependencies), {}},
      {{"--include-dependents"}, flag(o.Select.IncludeDependents), {}},
      {{"--dependencies-only"}, flag(o.Select.DependenciesOnly), {}},
      {{"--dependents-only"}, flag(o.Select.DependentsOnly), {}},
      {{"--json"}, flag(out.json), {}},
      {{"--if-present"}, flag(o.IfPresent), {}},
      {{"-s", "--silent"}, flag(out.silent), {}},
      {{"--"}, []() -> Status { return UsageErrorf("run requires a script name before --"); }, {}},
  };
  // The script's name; the rest of the line is the script's, and one "--"
  // right after the name only separates.
  auto script = [&o](const std::vector<std::string>& all, size_t& i) -> Status {
    // Called with i on the first positional argument. For example, {"build","--","-x"} gives from
    // = 2 and Args {"-x"}, while {"build","a","--","b"} gives from = 1 and keeps all three.
    o.Script = all[i];
    size_t from = i + 1 < all.size() && all[i + 1] == "--" ? i + 2 : i + 1;
    o.Args.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    // Moving i to the end stops the parse, so nothing after the name is read as a run option.
    i = all.size();
    return Ok();
  };
  ZELK_TRY(parseOptions("run", args, table, script));
  // Checked after the whole line is parsed, so --json is rejected with a script name wherever it
  // appears before the name.
  if (out.json && !o.Script.empty()) return UsageErrorf("--json lists the scripts and takes no script name");
  return out;
}

namespace {

// The scripts npm runs on its own occasions, which it lists apart.
bool lifecycleScript(std::string_view name) {
  // Exact, case-sensitive match against a fixed list of 24 names, scanned linearly.
  static constexpr std::string_view kNames[] = {
      "install",     "postinstall", "postpack",    "postprepare", "postpublish", "postrestart",
      "poststart",   "poststop",    "posttest",    "preinstall",  "prepack",     "prepare",
      "preprepare",  "prepublish",  "prepublishOnly", "prerestart", "prestart",  "prestop",
      "pretest",     "publish",     "restart",     "start",       "stop",        "test"};
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

std::string packageLabel(const workspace::Target& t) {
  const manifest::Manifest& m = *t.Manifest;
  // Shows name@version when the manifest has a version, and the bare name otherwise.
  return m.Version ? t.Name + "@" + m.Version->String() : t.Name;
}

// Compact JSON in the iteration order of m.Scripts; a comma goes before every entry except the
// first, which is detected by the string holding more than "{".
std::string scriptsObject(const manifest::Manifest& m) {
  std::string out = "{";
  for (const auto& [name, command] : m.Scripts) {
    if (out.size() > 1) out += ',';
    out += json::QuoteString(name, false) + ":" + json::QuoteString(command, false);
  }
  return out + "}";
}

// The hint of a script the package lacks: the nearest of its scripts, or
// how to list them.
std::string missingScriptHint(const std::string& dir, const script::MissingScriptError& missing) {
  std::vector<std::string> names;
  // If the scope cannot be loaded, names stays empty and the hint only tells how to list the
  // scripts.
  if (auto scope = workspace::LoadScope(dir); scope.ok()) {
    std::vector<manifest::ManifestPtr> manifests = {scope->Current.Manifest};
    if (scope->Workspace) {
      for (const workspace::PackagePtr& pkg : scope->Workspace->Packages) manifests.push_back(pkg->Manifest);
    }
    for (const manifest::ManifestPtr& m : manifests) {
      // The first manifest with the missing package's name is used; the current package is
      // searched before the workspace packages.
      if (m->Name != missing.Package) continue;
      for (const auto& [name, _] : m->Scripts) names.push_back(name);
      break;
    }
  }
  std::string near = didYouMean(missing.Script, names);
  // For example "did you mean \"build\"? run 'zelk run' to list the scripts", or only the second
  // part when nothing is near.
  return (near.empty() ? "" : near + " ") + "run 'zelk run' to list the scripts";
}

}  // namespace

std::string listScripts(const std::vector<workspace::Target>& targets) {
  std::string out;
  for (const workspace::Target& t : targets) {
    std::string lifecycle, other;
    // Each script goes to exactly one block, as a two-space-indented name line followed by a
    // four-space-indented command line.
    for (const auto& [name, command] : t.Manifest->Scripts) {
      (lifecycleScript(name) ? lifecycle : other) += Sprintf("  %s\n    %s\n", name, command);
    }
    if (!lifecycle.empty()) {
      // A blank line separates blocks but never comes before the first, including across packages.
      if (!out.empty()) out += '\n';
      out += Sprintf("Lifecycle scripts included in %s:\n", packageLabel(t)) + lifecycle;
    }
    if (!other.empty()) {
      if (!out.empty()) out += '\n';
      out += Sprintf("Scripts available in %s via `zelk run`:\n", packageLabel(t)) + other;
    }
  }
  return out;
}

std::string listScriptsJSON(const std::vector<workspace::Target>& targets, bool byPackage) {
  std::string compact;
  if (!byPackage) {
    // Without package keys, only the first target's scripts are written, and "{}" when no target
    // was selected.
    compact = targets.empty() ? std::string("{}") : scriptsObject(*targets.front().Manifest);
  } else {
    compact = "{";
    for (const workspace::Target& t : targets) {
      if (compact.size() > 1) compact += ',';
      compact += json::QuoteString(t.Name, false) + ":" + scriptsObject(*t.Manifest);
    }
    compact += "}";
  }
  auto indented = json::Indent(compact);
  // If indenting fails, the compact form is written instead.
  return (indented.ok() ? *indented : compact) + "\n";
}

Status runScript(App& app, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parseRunArguments(args);
  if (!parsed.ok()) return parsed.error();
  script::Options& o = parsed->options;
  const std::string wd = ZELK_TRY(app.workingDirectory());
  o.InvocationDir = wd;
  // The --cwd value is resolved against the working directory; the parser leaves Dir empty, and it
  // is filled only here.
  o.Dir = resolveDirectory(wd, parsed->cwd);
  if (o.Script.empty()) {
    workspace::Scope p = ZELK_TRY(workspace::LoadScope(o.Dir));
    std::vector<workspace::Target> targets = ZELK_TRY(workspace::SelectTargets(p, o.Select));
    // Recursion or any filter may select several packages, so the JSON is then keyed by package
    // name.
    const bool byPackage = o.Select.Recursive || !o.Select.Filters.empty();
    std::string text = parsed->json ? listScriptsJSON(targets, byPackage) : listScripts(targets);
    if (Status st = app.output->Write(text); !st.ok()) return st.error();
    return Ok();
  }
  script::Runner runner = scriptRunner(app, app.output, app.errors);
  runner.Silent = parsed->silent;
  Status ran = runner.Run(ctx, o);
  // Only a missing-script failure gets the hint; every other result is returned unchanged.
  if (auto* missing = As<script::MissingScriptError>(ran.error())) {
    return MakeError<hintedError>(ran.error(), missingScriptHint(o.Dir, *missing));
  }
  return ran;
}

}  // namespace zelk::cli
