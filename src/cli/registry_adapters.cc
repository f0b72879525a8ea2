/*
 * Presents one registry::Client through three interfaces: the resolver's metadata source, the
 * installer's downloader and the publication registry. The metadata and download adapters wrap
 * each request in a shownRequest, which registers with the progress line when it is built and
 * reports the end and the byte count when it is destroyed. publishAdapter forwards calls directly.
 * loadConfig adds only the writing of configuration warnings.
 */
#include "cli/registry_adapters.h"

#include "lockfile/types.h"
#include "platform/url.h"
#include "registry/operations.h"

namespace zelk::cli {

namespace {

// A request of the registry client, shown on the status line while it is
// under way; nothing without one.
class shownRequest {
 public:
  // The url callback runs only when there is a line, so the shown URL is never formatted without a
  // status line.
  shownRequest(progressLine* line, const std::function<std::string()>& url, bool counted)
      : line_(line), counted_(counted) {
    if (line_ != nullptr) id_ = line_->requestStarted(url(), counted_);
  }
  // Runs however the request ended, so a failed request is still closed on the line, with zero
  // bytes.
  ~shownRequest() {
    if (line_ != nullptr) line_->requestEnded(id_, bytes_, counted_);
  }
  shownRequest(const shownRequest&) = delete;
  shownRequest& operator=(const shownRequest&) = delete;

  // Records the size only on success and passes the result through unchanged.
  Result<std::string> received(Result<std::string> body) {
    if (body.ok()) bytes_ = body->size();
    return body;
  }

 private:
  progressLine* line_;
  bool counted_;
  // Stays 0 when there is no line, and is then never used.
  uint64_t id_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

Result<registry::Config> loadConfig(Writer& errors, std::string_view dir, const std::vector<std::string>& environment) {
  registry::Config config = ZELK_TRY(registry::LoadConfig(dir, environment));
  // Each warning becomes one prefixed line; a failure to write it is ignored and does not fail the
  // load.
  for (const std::string& warning : config.Warnings) (void)errors.Write("zelk: warning: " + warning + "\n");
  return config;
}

Result<std::string> metadataAdapter::GetPackage(const Context& ctx, std::string_view name) {
  // Metadata requests are shown as counted (true); downloads pass false.
  shownRequest shown(
      progress_, [&] { return client_.shownURL(registry::packageURL(client_.Config.RegistryFor(name), name)); }, true);
  return shown.received(client_.GetPackage(ctx, name));
}

std::vector<std::string> metadataAdapter::Secrets() const { return client_.secrets(); }

std::string metadataAdapter::RegistryURL(std::string_view name) const {
  return client_.Config.RegistryFor(name).String();
}

// Sets a flag on the client itself, which is held by reference, so it applies to every user of
// that client and not just to this adapter.
void metadataAdapter::RequestPublishTimes() { client_.FullMetadata = true; }

Result<std::string> downloadAdapter::Download(const Context& ctx, std::string_view url, std::string_view integrity) {
  // The same path as DownloadSized, with an empty size callback.
  return DownloadSized(ctx, url, integrity, {});
}

Result<std::string> downloadAdapter::DownloadSized(const Context& ctx, std::string_view locked,
                                                   std::string_view integrity,
                                                   const std::function<void(size_t)>& sized) {
  // A registry path is fetched from the registry configured for its name.
  std::string url(locked);
  // A locked registry path is turned into a full URL on the registry configured for the package
  // name taken from that path; any other value is used as given.
  if (lockfile::IsRegistryPath(locked)) {
    url = lockfile::RegistryPathURL(client_.Config.RegistryFor(lockfile::RegistryPathName(locked)).String(), locked);
  }
  // Captures url by reference, after its rewrite above. If the URL does not parse, the line shows
  // "a tarball".
  auto shownURL = [&]() -> std::string {
    auto parsed = platform::ParseURL(url);
    return parsed.ok() ? client_.shownURL(*parsed) : std::string("a tarball");
  };
  shownRequest shown(progress_, shownURL, false);
  return shown.received(client_.Download(ctx, url, integrity, sized));
}

Result<std::string> publishAdapter::GetPackage(const Context& ctx, std::string_view name) {
  return client_.GetPackage(ctx, name);
}

Result<std::string> publishAdapter::GetPackageAnonymous(const Context& ctx, std::string_view name) {
  return client_.GetPackageAnonymous(ctx, name);
}

Result<std::string> publishAdapter::Publish(const Context& ctx, std::string_view name, std::string_view document,
                                            std::string_view otp) {
  return client_.Publish(ctx, name, document, otp);
}

std::string publishAdapter::TarballURL(std::string_view name, std::string_view fileName) const {
  return client_.TarballURL(name, fileName);
}

std::string publishAdapter::RegistryFor(std::string_view name) const {
  return client_.Config.RegistryFor(name).String();
}

// Has no progress line, so no request made through it is shown.
std::unique_ptr<resolve::Registry> clientMetadata(registry::Client& client) {
  return std::make_unique<metadataAdapter>(client);
}

}  // namespace zelk::cli
