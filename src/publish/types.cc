/*
 * Renders publication times as UTC text and writes a plan and a summary as indented JSON. Both
 * writers use FormatTime for their time fields and leave empty optional fields out. The plan also
 * embeds each artifact through pack::WriteArtifactJSON and each manifest as raw JSON text.
 */
#include "publish/types.h"

#include <ctime>

#include "base/format.h"
#include "json/write.h"

namespace zelk::publish {

std::string FormatTime(Time t) {
  auto since = t.time_since_epoch();
  // Flooring, not truncating, keeps the nanosecond remainder non-negative for times before the
  // epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // Whole seconds get no fractional part at all.
  if (nanos > 0) {
    // Adding one billion pads to nine digits: 5000000 becomes 1005000000, is cut to 005000000 and
    // then trimmed to 005.
    std::string frac = Sprintf("%d", nanos + 1000000000LL).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<std::string> PlanJSON(const Plan& plan) {
  json::Writer w({.indent = true, .escape_html = true});
  w.BeginObject();
  w.Key("createdAt").String(FormatTime(plan.CreatedAt));
  w.Key("root").String(plan.Root);
  // The git object is written only when the plan holds a git state.
  if (plan.Git) {
    w.Key("git").BeginObject();
    w.Key("clean").Bool(plan.Git->Clean);
    w.Key("branch").String(plan.Git->Branch);
    w.EndObject();
  }
  if (!plan.Warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const std::string& warning : plan.Warnings) w.String(warning);
    w.EndArray();
  }
  w.Key("packages").BeginArray();
  for (const PlanEntry& e : plan.Packages) {
    w.BeginObject();
    w.Key("name").String(e.Name);
    w.Key("version").String(e.Version);
    w.Key("tag").String(e.Tag);
    w.Key("action").String(e.Action);
    if (!e.CurrentLatest.empty()) {
      w.Key("currentLatest").String(e.CurrentLatest);
    }
    w.Key("artifact");
    // A failure from either embedded value is passed up and fails the whole plan text.
    ZELK_TRY(pack::WriteArtifactJSON(w, e.Artifact));
    w.Key("manifest");
    ZELK_TRY(w.Raw(e.Manifest));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Result<std::string> SummaryJSON(const Summary& summary) {
  json::Writer w({.indent = true, .escape_html = true});
  w.BeginObject();
  w.Key("startedAt").String(FormatTime(summary.StartedAt));
  w.Key("finishedAt").String(FormatTime(summary.FinishedAt));
  w.Key("dryRun").Bool(summary.DryRun);
  w.Key("packages").BeginArray();
  for (const PackageResult& r : summary.Packages) {
    w.BeginObject();
    w.Key("name").String(r.Name);
    w.Key("version").String(r.Version);
    w.Key("tag").String(r.Tag);
    w.Key("status").String(r.Status);
    if (!r.Error.empty()) {
      w.Key("error").String(r.Error);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace zelk::publish
