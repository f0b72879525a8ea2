#pragma once

// Publication: a complete preflight of every selected package (Prepare),
// then uploads that re-check the registry before every attempt (Execute).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pack/packer.h"
#include "publish/metadata.h"
#include "publish/types.h"

namespace zelk::registry {
class Client;
}

namespace zelk::publish {

class Prepared;
struct selectedTargets;

struct Publisher {
  Publisher(publish::Registry& registry, const GitChecker& git) : Registry(registry), Git(git) {}

  publish::Registry& Registry;
  // Asked only when the git checks are on.
  const GitChecker& Git;
  pack::Packer Packer;
  const LifecycleRunner* Lifecycle = nullptr;  // absent: no publish script runs
  std::function<Time()> Now;

  // Selects, checks and packs every package, and compares each artifact
  // with the registry. Nothing is uploaded. A failure leaves no staging
  // directory behind.
  Result<std::unique_ptr<Prepared>> Prepare(const Context& ctx, Options o) const;

  Time now() const;
  Result<packageMetadata> metadata(const Context& ctx, const std::string& name, bool anonymous) const;

 private:
  struct tagRequests;

  // The passes of Prepare, in order.
  Result<tagRequests> requestTags(const selectedTargets& selected, const Options& o) const;
  Status checkGit(const Context& ctx, const Options& o, const std::string& root, publish::Plan& plan) const;
  Result<std::vector<pack::Artifact>> buildArtifacts(const Context& ctx, const Options& o,
                                                     const selectedTargets& selected, const std::string& staging) const;
  Status checkArtifacts(const Context& ctx, const Options& o, const selectedTargets& selected, const tagRequests& tags,
                        std::vector<pack::Artifact> artifacts, publish::Plan& plan) const;
};

// A plan with its staged artifacts, valid until Close.
class Prepared {
 public:
  Prepared(publish::Plan plan, const Publisher& publisher, Options options, std::string tempDir)
      : Plan(std::move(plan)), publisher_(publisher), options_(std::move(options)), tempDir_(std::move(tempDir)) {}
  ~Prepared() { (void)Close(); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // Uploads the plan's packages in order; the first failure stops the run.
  // The summary is complete on every way out.
  std::pair<Summary, Status> Execute(const Context& ctx, const OTPProvider& otp) const;
  // Removes the staging directory; later calls do nothing.
  Status Close();

  const std::string& tempDir() const { return tempDir_; }

  publish::Plan Plan;

 private:
  Status upload(const Context& ctx, const std::string& document, const OTPProvider& otp, const PlanEntry& e) const;
  Status revalidateUpload(const Context& ctx, const PlanEntry& e) const;

  Publisher publisher_;
  Options options_;
  std::string tempDir_;
  bool closed_ = false;
};

}  // namespace zelk::publish
