#include "cli/internal/pack.h"

#include "cli/app.h"
#include "cli/internal/commands.h"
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

void writeText(Writer& out, const std::vector<pack::Artifact>& results) {
  for (const pack::Artifact& r : results) {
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
  const std::vector<option> table = {
      {{"-r", "--recursive"}, [&o]() -> Status { o.Recursive = true; return Ok(); }, {}},
      {{"--dry-run"}, [&o]() -> Status { o.DryRun = true; return Ok(); }, {}},
      {{"--json"}, [&out]() -> Status { out.json = true; return Ok(); }, {}},
      {{"--filter"}, {}, [&o](std::string v) -> Status { o.Filters.push_back(std::move(v)); return Ok(); }},
      {{"--destination"}, {}, [&o](std::string v) -> Status { o.Destination = std::move(v); return Ok(); }},
  };
  ZELK_TRY(parseOptions("pack", args, table, oneDirectory("pack", o.Dir)));
  return out;
}

Status runPack(App& app, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parsePackArguments(args);
  if (!parsed.ok()) return parsed.error();
  pack::Options& o = parsed->options;
  const std::string wd = ZELK_TRY(app.workingDirectory());
  o.InvocationDir = wd;
  o.Dir = resolveDirectory(wd, o.Dir);

  // Scripts and their banners go to standard error: standard output
  // carries only the report.
  scriptLifecycle lifecycle(scriptRunner(app, app.errors, app.errors));
  pack::Packer packer = pack::NewPacker(&lifecycle);
  auto results = packer.Pack(ctx, o);
  if (!results.ok()) return results.error();
  if (parsed->json) {
    auto text = pack::ArtifactsJSON(*results);
    if (!text.ok()) return text.error();
    if (Status st = app.output->Write(*text); !st.ok()) return st.error();
    return Ok();
  }
  writeText(*app.output, *results);
  return Ok();
}

}  // namespace zelk::cli
