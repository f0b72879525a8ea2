#pragma once

// The registry client as each consumer sees it: the resolver's metadata
// source, the installer's archive source and the registry of a
// publication. Each shows its requests on the status line when it has one.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "cli/progress.h"
#include "publish/types.h"
#include "registry/client.h"
#include "resolve/types.h"
#include "store/downloader.h"

namespace zelk::cli {

// The registry configuration in force for dir (registry::LoadConfig), its
// warnings written to errors.
Result<registry::Config> loadConfig(Writer& errors, std::string_view dir, const std::vector<std::string>& environment);

// The registry client as the resolver's metadata source.
class metadataAdapter final : public resolve::Registry {
 public:
  explicit metadataAdapter(registry::Client& client, progressLine* progress = nullptr)
      : client_(client), progress_(progress) {}
  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override;
  std::vector<std::string> Secrets() const override;
  std::string RegistryURL(std::string_view name) const override;
  void RequestPublishTimes() override;

 private:
  registry::Client& client_;
  progressLine* progress_;
};

// The registry client as the installer's archive source: the client checks
// each archive against its integrity as it arrives.
class downloadAdapter final : public store::Downloader {
 public:
  explicit downloadAdapter(registry::Client& client, progressLine* progress = nullptr)
      : client_(client), progress_(progress) {}
  Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity) override;
  Result<std::string> DownloadSized(const Context& ctx, std::string_view url, std::string_view integrity,
                                    const std::function<void(size_t)>& sized) override;
  bool VerifiesIntegrity() const override { return true; }

 private:
  registry::Client& client_;
  progressLine* progress_;
};

// The registry client as the registry of a publication.
class publishAdapter final : public publish::Registry {
 public:
  explicit publishAdapter(registry::Client& client) : client_(client) {}
  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override;
  Result<std::string> GetPackageAnonymous(const Context& ctx, std::string_view name) override;
  Result<std::string> Publish(const Context& ctx, std::string_view name, std::string_view document,
                              std::string_view otp) override;
  std::string TarballURL(std::string_view name, std::string_view fileName) const override;
  std::string RegistryFor(std::string_view name) const override;

 private:
  registry::Client& client_;
};

// The registry client as the resolver's metadata source, without a status
// line.
std::unique_ptr<resolve::Registry> clientMetadata(registry::Client& client);

}  // namespace zelk::cli
