#include "cli/pack.h"

#include "cli/app.h"
#include "cli/commands.h"
#include "pack/packer.h"
#include "script/runner.h"

namespace zelk::cli {
namespace {

// A name as the text report shows it: quoted (%q) when it holds a control
// character or anything else a quoted text would escape, so that a name
// cannot fake lines of the listing.
std::string displayed(std::string_view name) {
  std::string quoted = Quote(name);
  if (quoted.size() == name.size() + 2) return std::string(name);
  return quoted;
}

void writeText(Writer& out, const std::vector<pack::Result>& results) {
  for (const pack::Result& r : results) {
    std::string text = Sprintf("%s@%s\n", r.Name, r.Version);
    for (const pack::File& f : r.Files) text += Sprintf("  %8d  %s\n", f.Size, displayed(f.Path));
    text += Sprintf("filename: %s\nsize: %d\nunpacked: %d\nintegrity: %s\n", displayed(r.Filename), r.Size,
                    r.UnpackedSize, r.Integrity);
    if (!r.Path.empty()) text += Sprintf("path: %s\n", displayed(r.Path));
    (void)out.Write(text);
  }
}

}  // namespace

Result<packArguments> parsePackArguments(const std::vector<std::string>& args) {
  packArguments out;
  pack::Options& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == "-r" || arg == "--recursive") {
      o.Recursive = true;
    } else if (arg == "--dry-run") {
      o.DryRun = true;
    } else if (arg == "--json") {
      out.json = true;
    } else if (ZELK_TRY(optionValue(args, i, "--filter", value))) {
      o.Filters.push_back(std::move(value));
    } else if (ZELK_TRY(optionValue(args, i, "--destination", value))) {
      o.Destination = std::move(value);
    } else if (arg.empty()) {
      continue;
    } else if (arg[0] == '-') {
      return UsageErrorf("unknown pack option %q", arg);
    } else if (!o.Dir.empty()) {
      return UsageErrorf("pack accepts at most one directory");
    } else {
      o.Dir = arg;
    }
  }
  return out;
}

Error runPack(App& app, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parsePackArguments(args);
  if (!parsed) return parsed.error();
  pack::Options& o = parsed->options;
  auto wd = app.getwd();
  if (!wd) return Errorf("get working directory: %w", wd.error());
  o.InvocationDir = *wd;
  o.Dir = resolveDirectory(*wd, o.Dir);

  script::Runner runner;
  // Scripts and their banners go to standard error: standard output
  // carries only the report.
  runner.IO = {app.stdin, app.stderr, app.stderr};
  runner.Version = app.version;
  runner.Environ = app.environ;
  runner.Executable = app.executable;
  scriptLifecycle lifecycle(std::move(runner));
  pack::Packer packer = pack::NewPacker(&lifecycle);
  auto results = packer.Pack(ctx, o);
  if (!results) return results.error();
  if (parsed->json) {
    auto text = pack::ResultsJSON(*results);
    if (!text) return text.error();
    if (Status st = app.stdout->Write(*text); !st) return st.error();
    return Error();
  }
  writeText(*app.stdout, *results);
  return Error();
}

}  // namespace zelk::cli
