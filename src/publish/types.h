#pragma once

// The records of a publication: the request, the plan made by the
// preflight, and the outcome of carrying it out.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pack/types.h"

namespace zelk::publish {

using Time = std::chrono::system_clock::time_point;

// The request.
struct Options {
  std::string StartDir;
  std::string InvocationDir;
  bool Recursive = false;
  std::vector<std::string> Filters;
  std::string Tag;
  bool TagExplicit = false;
  bool DryRun = false;
  bool AllowDirty = false;
  bool AllowBranch = false;
  bool IgnoreGitChecks = false;
};

struct GitState {
  bool Clean = false;
  std::string Branch;
};

// What the plan does with one package.
inline constexpr std::string_view kActionPublish = "publish";
inline constexpr std::string_view kActionAlreadyPublished = "already-published";
inline constexpr std::string_view kActionDryRun = "dry-run";

struct PlanEntry {
  std::string Name;
  std::string Version;
  std::string Tag;
  std::string Action;
  std::string CurrentLatest;
  pack::Artifact Artifact;
  // The packed manifest as JSON text.
  std::string Manifest;
  // The package directory; never serialised.
  std::string Directory;
};

struct Plan {
  Time CreatedAt;
  std::string Root;
  std::optional<GitState> Git;
  std::vector<std::string> Warnings;
  std::vector<PlanEntry> Packages;
};

struct PackageResult {
  std::string Name;
  std::string Version;
  std::string Tag;
  std::string Status;
  std::string Error;
};

struct Summary {
  Time StartedAt;
  Time FinishedAt;
  bool DryRun = false;
  std::vector<PackageResult> Packages;
};

// The registry as publication sees it.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<std::string> GetPackage(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> GetPackageAnonymous(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> Publish(const Context& ctx, std::string_view name, std::string_view document,
                                      std::string_view otp) = 0;
  virtual std::string TarballURL(std::string_view name, std::string_view fileName) const = 0;
  // The registry URL a package is published to, as configured.
  virtual std::string RegistryFor(std::string_view name) const = 0;
};

// Runs the declared ones among a package's lifecycle events.
using LifecycleRunner = pack::LifecycleRunner;

// The git state of a project root.
class GitChecker {
 public:
  virtual ~GitChecker() = default;
  virtual Result<GitState> Check(const Context& ctx, const std::string& dir) const = 0;
};

// Supplies a one-time password for a package.
using OTPProvider = std::function<Result<std::string>(const Context&, const std::string&)>;

// Points in time as RFC 3339 UTC texts with up to nine fractional digits,
// trailing zeros dropped.
std::string FormatTime(Time t);

// The JSON texts of the plan and the summary: two-space indentation,
// fields in declaration order.
Result<std::string> PlanJSON(const Plan& plan);
Result<std::string> SummaryJSON(const Summary& summary);

}  // namespace zelk::publish
