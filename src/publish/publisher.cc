/*
 * Publishes packages in two stages. Prepare runs tag resolution, git checks, packing into numbered
 * staging directories and a comparison with registry metadata, in that order, and returns a
 * Prepared that owns the plan and the staging directory. Execute walks the plan in order, skips
 * versions already published, builds each publication document from the staged bytes and calls
 * upload. Before every attempt, upload rereads the artifact and the registry, and it retries once
 * after a web login and once with a one-time password. Prepared keeps a copy of the Publisher,
 * whose registry and git checker references must outlive it.
 */
#include "publish/publisher.h"

#include <map>

#include "base/format.h"
#include "json/parse.h"
#include "pack/manifest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "publish/internal/document.h"
#include "publish/safety.h"
#include "publish/internal/select.h"
#include "registry/config.h"
#include "registry/errors.h"

namespace zelk::publish {
namespace {

// The tag a package asks for: the command line's, else its
// publishConfig.tag as if given on the command line.
struct requestedTag {
  std::string tag;
  // True when the tag came from the command line or from publishConfig.tag; false marks o.Tag used
  // as a default, and effectiveTag is told the difference.
  bool explicitTag = false;
};

// Members of Raw hold JSON text; a missing member, unparsable text or a non-string value all yield
// empty, which callers read as not set.
std::string stringMember(const manifest::NameMap<std::string>& raw, const std::string& name) {
  auto it = raw.find(name);
  if (it == raw.end()) return {};
  auto doc = json::Parse(it->second);
  if (!doc.ok() || !doc->Root().IsString()) return {};
  return std::string(doc->Root().String());
}

// The tag of t, after refusing a publishConfig.registry other than the
// registry the package would go to.
Result<requestedTag> packageRequest(const target& t, const Options& o, const Registry& reg) {
  pack::publishConfig config = ZELK_TRY(pack::readPublishConfig(*t.manifest));
  std::string wanted = stringMember(config.Raw, "registry");
  if (!wanted.empty()) {
    std::string actual = reg.RegistryFor(t.name);
    auto parsed = registry::parseRegistryURL(wanted);
    // Both sides are compared in canonical URL form, and an unparsable publishConfig.registry is
    // refused as well, so a package that names one registry is not sent to another.
    if (!parsed.ok() || parsed->String() != actual) {
      return Errorf("package %s sets publishConfig.registry %s but would be published to %s; configure the registry in .npmrc",
                    t.name, wanted, actual);
    }
  }
  // The command-line tag wins, then publishConfig.tag, then the default. For example,
  // publishConfig tag next without --tag gives {next, true}, and with neither the result is
  // {o.Tag, false}.
  if (o.TagExplicit) return requestedTag{o.Tag, true};
  std::string tag = stringMember(config.Raw, "tag");
  if (!tag.empty()) return requestedTag{tag, true};
  return requestedTag{o.Tag, false};
}

}  // namespace

Time Publisher::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

Result<packageMetadata> Publisher::metadata(const Context& ctx, const std::string& name, bool anonymous) const {
  auto doc = anonymous ? Registry.GetPackageAnonymous(ctx, name) : Registry.GetPackage(ctx, name);
  if (!doc.ok()) {
    // A package the registry does not know is a first publication, not an error: the empty view
    // has no versions and found false.
    if (registry::IsNotFound(doc.error())) return packageMetadata{};
    return Errorf("query registry metadata for %s: %w", name, doc.error());
  }
  auto decoded = decodeMetadata(*doc);
  if (!decoded.ok()) {
    return Errorf("package %s: %w", name, Errorf("decode registry package metadata: %w", decoded.error()));
  }
  return decoded;
}

// What each selected package asks for, by name: its requested tag, and
// the tag it is published under.
struct Publisher::tagRequests {
  std::map<std::string, requestedTag> requests;
  std::map<std::string, std::string> tags;
};

Result<std::unique_ptr<Prepared>> Publisher::Prepare(const Context& ctx, Options o) const {
  if (o.StartDir.empty()) o.StartDir = ".";
  if (o.InvocationDir.empty()) o.InvocationDir = o.StartDir;
  selectedTargets selected = ZELK_TRY(selectTargets(o.StartDir, o.Recursive, o.Filters));
  // Versions and tags are checked before git, lifecycle scripts or packing run, so a bad manifest
  // fails with nothing staged.
  tagRequests tags = ZELK_TRY(requestTags(selected, o));

  publish::Plan plan;
  plan.CreatedAt = now();
  plan.Root = selected.root;
  ZELK_TRY(checkGit(ctx, o, selected.root, plan));

  auto temp = platform::MkdirTemp("", "zelk-publish-*");
  if (!temp.ok()) return Errorf("create publication staging directory: %w", temp.error());
  // The Prepared exists before packing so that, if buildArtifacts or checkArtifacts fails, its
  // destruction removes the staging directory; the finished plan is moved in only on success.
  auto prepared = std::make_unique<Prepared>(publish::Plan{}, *this, o, *temp);
  std::vector<pack::Artifact> artifacts = ZELK_TRY(buildArtifacts(ctx, o, selected, *temp));
  ZELK_TRY(checkArtifacts(ctx, o, selected, tags, std::move(artifacts), plan));
  prepared->Plan = std::move(plan);
  return prepared;
}

// Tag pass: every package's version and tag are valid before anything runs.
Result<Publisher::tagRequests> Publisher::requestTags(const selectedTargets& selected, const Options& o) const {
  tagRequests out;
  for (const target& t : selected.targets) {
    auto version = semver::ParseVersion(t.version);
    // A target whose version text does not parse stops the whole preparation.
    if (!version.ok()) return Errorf("package %q has no publishable version: %w", t.name, version.error());
    requestedTag request = ZELK_TRY(packageRequest(t, o, Registry));
    auto tag = effectiveTag(*version, request.tag, request.explicitTag);
    if (!tag.ok()) return Errorf("package %s: %w", t.name, tag.error());
    out.requests[t.name] = request;
    // The resolved tag is kept so that checkArtifacts can detect a change made by lifecycle
    // scripts.
    out.tags[t.name] = *tag;
  }
  return out;
}

// Git pass: the working tree and branch publication starts from, refused or
// recorded as warnings on plan.
Status Publisher::checkGit(const Context& ctx, const Options& o, const std::string& root, publish::Plan& plan) const {
  if (o.IgnoreGitChecks) {
    plan.Warnings.push_back("git safety checks were disabled");
    return Ok();
  }
  GitState state = ZELK_TRY(Git.Check(ctx, root));
  plan.Git = state;
  if (!state.Clean) {
    if (!o.AllowDirty) return NewError("git working tree is dirty; commit changes or use --allow-dirty");
    plan.Warnings.push_back("publishing from a dirty git working tree");
  }
  // Only main and master pass; any other name needs AllowBranch and is then kept as a warning.
  if (state.Branch != "main" && state.Branch != "master") {
    if (!o.AllowBranch) {
      return Errorf("git branch %q is not main or master; use --allow-branch to override", state.Branch);
    }
    plan.Warnings.push_back(Sprintf("publishing from git branch %q", state.Branch));
  }
  return Ok();
}

// Build pass: every package is packed into a directory of its own under
// staging, so artifacts whose file names collide cannot replace each other.
Result<std::vector<pack::Artifact>> Publisher::buildArtifacts(const Context& ctx, const Options& o,
                                                              const selectedTargets& selected,
                                                              const std::string& staging) const {
  std::vector<pack::Artifact> artifacts;
  for (size_t i = 0; i < selected.targets.size(); ++i) {
    const target& t = selected.targets[i];
    if (ctx.Done()) return ctx.Err();
    // prepublishOnly runs before packing and may change the package, which is why checkArtifacts
    // compares the packed version and tag again.
    if (Lifecycle) ZELK_TRY(Lifecycle->RunLifecycleEvents(ctx, t.dir, o.InvocationDir, "publish", {"prepublishOnly"}));
    pack::Options po;
    po.Dir = t.dir;
    po.InvocationDir = o.InvocationDir;
    // Directories are numbered by position from 1, so the second target, for example, packs into
    // staging/2, and equal tarball file names from different packages cannot overwrite each other.
    po.Destination = platform::Join(staging, std::to_string(i + 1));
    po.DryRun = o.DryRun;
    std::vector<pack::Artifact> results = ZELK_TRY(Packer.Pack(ctx, po));
    // Only one artifact, named like the target, is accepted; anything else means the packer did
    // not pack this package alone.
    if (results.size() != 1 || results[0].Name != t.name) {
      return Errorf("packer produced an unexpected artifact for %s", t.name);
    }
    artifacts.push_back(std::move(results[0]));
  }
  return artifacts;
}

// Check pass: nothing may have changed what is published, and the registry
// must not hold another artifact under the same version. Each package
// becomes an entry of plan.
Status Publisher::checkArtifacts(const Context& ctx, const Options& o, const selectedTargets& selected,
                                 const tagRequests& tags, std::vector<pack::Artifact> artifacts,
                                 publish::Plan& plan) const {
  for (size_t i = 0; i < selected.targets.size(); ++i) {
    const target& t = selected.targets[i];
    pack::Artifact& a = artifacts[i];
    // Version, tag and identity now come from the packed artifact and are compared with what
    // requestTags recorded before any script ran.
    semver::Version version = ZELK_TRY(semver::ParseVersion(a.Version));
    const requestedTag& request = tags.requests.at(t.name);
    auto tag = effectiveTag(version, request.tag, request.explicitTag);
    if (!tag.ok()) return Errorf("package %s: %w", t.name, tag.error());
    if (*tag != tags.tags.at(t.name) || a.Version != t.version) {
      return Errorf("package %s identity changed during publication lifecycle from %s to %s", t.name, t.version,
                    a.Version);
    }
    // In a dry run the registry is read anonymously, so no credentials are sent.
    packageMetadata registryView = ZELK_TRY(metadata(ctx, t.name, o.DryRun));
    std::string action(kActionPublish);
    if (auto it = registryView.versions.find(a.Version); it != registryView.versions.end()) {
      // The same version with the same artifact becomes already-published and is skipped at
      // upload; a different artifact under that version refuses the whole plan.
      if (!sameArtifact(it->second, a)) {
        return Errorf("registry already contains %s@%s with different artifact integrity", t.name, a.Version);
      }
      action = kActionAlreadyPublished;
      auto current = registryView.distTags.find(*tag);
      // An existing dist-tag is left alone. For example, next pointing at 0.9.0 while 1.0.0-rc.1
      // is already published only adds a warning.
      if (current != registryView.distTags.end() && current->second != a.Version) {
        plan.Warnings.push_back(Sprintf("%s@%s is already published; dist-tag %s points to %s and is not moved",
                                        t.name, a.Version, *tag, current->second));
      }
    }
    std::string latest;
    // Empty when the registry has no latest tag; the value seen here goes into the entry and is
    // compared again before upload.
    if (auto it = registryView.distTags.find("latest"); it != registryView.distTags.end()) latest = it->second;
    if (*tag == "latest") {
      // Only publications to latest are checked for moving latest backward or sideways; the flag
      // tells validateLatest whether this version is already in the registry.
      if (Status st = validateLatest(version, latest, action == kActionAlreadyPublished); !st.ok()) {
        return Errorf("package %s: %w", t.name, st.error());
      }
    }
    if (o.DryRun && action == kActionPublish) action = kActionDryRun;
    // Copied before the same initializer moves a, so the entry's manifest never comes from a
    // moved-from artifact.
    std::string manifest = a.Manifest;
    plan.Packages.push_back(
        PlanEntry{t.name, a.Version, *tag, action, latest, std::move(a), std::move(manifest), t.dir});
  }
  return Ok();
}

Status Prepared::Close() {
  // A second Close, including the one in the destructor, returns Ok without touching the disk.
  if (closed_) return Ok();
  closed_ = true;
  if (tempDir_.empty()) return Ok();
  return platform::RemoveAll(tempDir_);
}

std::pair<Summary, Status> Prepared::Execute(const Context& ctx, const OTPProvider& otp) const {
  Summary summary;
  summary.StartedAt = publisher_.now();
  summary.DryRun = options_.DryRun;
  // Every entry starts as not-attempted, so packages left after an early return keep that status.
  for (const PlanEntry& e : Plan.Packages) summary.Packages.push_back({e.Name, e.Version, e.Tag, "not-attempted", ""});
  auto finish = [&](Status outcome) {
    summary.FinishedAt = publisher_.now();
    return std::pair<Summary, Status>(std::move(summary), std::move(outcome));
  };
  if (options_.DryRun) {
    // A dry run reports each planned action as its status and makes no upload.
    for (size_t i = 0; i < Plan.Packages.size(); ++i) summary.Packages[i].Status = Plan.Packages[i].Action;
    return finish(Ok());
  }
  for (size_t i = 0; i < Plan.Packages.size(); ++i) {
    const PlanEntry& e = Plan.Packages[i];
    PackageResult& result = summary.Packages[i];
    // Cancellation is checked between packages; the current package and later ones stay
    // not-attempted.
    if (ctx.Done()) return finish(ctx.Err());
    // Already-published entries are neither uploaded nor given publish or postpublish scripts.
    if (e.Action == kActionAlreadyPublished) {
      result.Status = kActionAlreadyPublished;
      continue;
    }
    std::string url = publisher_.Registry.TarballURL(e.Name, e.Artifact.Filename);
    auto bytes = readPlannedArtifact(e);
    // A changed or unreadable staged artifact fails here, before any request, and its error is
    // returned without the name@version prefix.
    Result<std::string> document = bytes.ok() ? publicationDocument(url, e, *bytes) : Result<std::string>(bytes.error());
    if (!document.ok()) {
      result.Status = "failed";
      result.Error = document.error().Message();
      return finish(document.error());
    }
    if (Status st = upload(ctx, *document, otp, e); !st.ok()) {
      result.Status = "failed";
      result.Error = st.error().Message();
      // result.Error keeps the unwrapped message, while the returned error gains the publish
      // name@version prefix.
      return finish(Errorf("publish %s@%s: %w", e.Name, e.Version, st.error()));
    }
    result.Status = "published";
    if (publisher_.Lifecycle) {
      Status st = publisher_.Lifecycle->RunLifecycleEvents(ctx, e.Directory, options_.InvocationDir, "publish",
                                                           {"publish", "postpublish"});
      if (!st.ok()) {
        // The upload already happened, so the status records both the publication and the failed
        // script; the run still stops.
        result.Status = "published-lifecycle-failed";
        result.Error = st.error().Message();
        return finish(st.error());
      }
    }
  }
  return finish(Ok());
}

Status Prepared::upload(const Context& ctx, const std::string& document, const OTPProvider& otp,
                        const PlanEntry& e) const {
  // The password stays empty until one has been fetched; the two flags allow at most one web-login
  // retry and one password per upload.
  std::string password;
  bool passwordUsed = false;
  bool loginDone = false;
  for (;;) {
    // The bytes sent are the bytes planned, and the registry is still as
    // the plan saw it.
    ZELK_TRY(readPlannedArtifact(e));
    ZELK_TRY(revalidateUpload(ctx, e));
    auto sent = publisher_.Registry.Publish(ctx, e.Name, document, password);
    if (sent.ok()) return Ok();
    const Error& err = sent.error();
    // The upload is repeated once after a completed web login; a second such error ends the
    // attempt.
    if (As<registry::AuthenticationCompletedError>(err)) {
      if (loginDone) return Errorf("registry repeatedly requested web authentication for %s", e.Name);
      loginDone = true;
      continue;
    }
    if (As<registry::OTPRequiredError>(err)) {
      // A second OTP demand after a password was sent means the password was rejected, so no
      // further password is asked for.
      if (passwordUsed) return Errorf("registry rejected the provided OTP for %s", e.Name);
      if (!otp) return Errorf("registry requires OTP for %s but no OTP provider is configured", e.Name);
      password = ZELK_TRY(otp(ctx, e.Name));
      passwordUsed = true;
      continue;
    }
    return err;
  }
}

Status Prepared::revalidateUpload(const Context& ctx, const PlanEntry& e) const {
  packageMetadata view = ZELK_TRY(publisher_.metadata(ctx, e.Name, false));
  if (auto it = view.versions.find(e.Version); it != view.versions.end()) {
    // Any record under the version refuses the upload: the same artifact means someone else
    // published it, and a different one must not be overwritten.
    if (sameArtifact(it->second, e.Artifact)) {
      return Errorf("package %s@%s appeared in the registry after preflight; refusing to upload the prepared publication",
                    e.Name, e.Version);
    }
    return Errorf("registry now contains %s@%s with different artifact integrity; refusing to overwrite it", e.Name,
                  e.Version);
  }
  if (e.Tag != "latest") return Ok();
  std::string latest;
  if (auto it = view.distTags.find("latest"); it != view.distTags.end()) latest = it->second;
  // Compared with the latest seen at preflight. For example, an empty value at preflight and 0.9.0
  // now is refused, even when the new version would still be higher.
  if (latest != e.CurrentLatest) {
    return Errorf("package %s: registry latest changed after preflight from %q to %q; refusing a stale latest update",
                  e.Name, e.CurrentLatest, latest);
  }
  auto version = semver::ParseVersion(e.Version);
  if (!version.ok()) return Errorf("package %s: invalid prepared version: %w", e.Name, version.error());
  if (Status st = validateLatest(*version, latest, false); !st.ok()) return Errorf("package %s: %w", e.Name, st.error());
  return Ok();
}

}  // namespace zelk::publish
