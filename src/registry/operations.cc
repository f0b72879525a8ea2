#include "registry/operations.h"

#include "base/format.h"
#include "registry/client.h"
#include "registry/integrity.h"
#include "registry/internal/kept.h"
#include "specifier/specifier.h"

namespace zelk::registry {

namespace {

constexpr std::string_view kMetadataType = "application/vnd.npm.install-v1+json";
constexpr std::string_view kFullMetadataType = "application/json";

Status checkName(std::string_view name) {
  if (Error err = specifier::ValidatePackageName(name).error(); !err.ok()) return Errorf("invalid registry package name %q: %w", name, err);
  return Ok();
}

}  // namespace

platform::URL packageURL(const platform::URL& registry, std::string_view name) {
  platform::URL url = registry;
  url.AppendSegment(name);
  return url;
}

std::string_view Client::metadataType() const { return FullMetadata ? kFullMetadataType : kMetadataType; }

Result<std::string> Client::document(const Context& ctx, const platform::URL& url, std::string_view name,
                                     bool allowWebLogin) {
  std::string path;
  std::optional<keptDocument> kept;
  if (!DocumentCache.empty()) {
    path = keptPath(DocumentCache, url.String(), metadataType());
    kept = readKept(path);
  }
  if (kept && Documents != DocumentUse::Revalidate) return std::move(kept->body);
  if (Documents == DocumentUse::KeptOnly) {
    return Errorf("offline: the registry document of %s is not in the cache", name);
  }
  bool notModified = false;
  keptDocument received;
  std::string body = ZELK_TRY(withRetries(ctx, [&](std::string* retryAfter) {
    notModified = false;
    return request(ctx, url,
                   {.method = "GET", .accept = metadataType(), .allowWebLogin = allowWebLogin,
                    .retryAfter = retryAfter, .kept = kept ? &*kept : nullptr, .notModified = &notModified,
                    .received = &received});
  }));
  if (notModified) return std::move(kept->body);
  if (!path.empty()) {
    received.body = body;
    (void)writeKept(path, received);  // a document not kept is asked for again
  }
  return body;
}

Result<std::string> Client::GetPackage(const Context& ctx, std::string_view name) {
  ZELK_TRY(checkName(name));
  return document(ctx, packageURL(Config.RegistryFor(name), name), name, true);
}

Result<std::string> Client::GetPackageAnonymous(const Context& ctx, std::string_view name) {
  ZELK_TRY(checkName(name));
  // A client of its own that knows no token: nothing can be attached,
  // wherever the request or its redirects go; nor is a document kept from
  // a request that carried one used.
  ClientOptions anonymous = WithoutCredentials(*this);
  anonymous.DocumentCache.clear();
  anonymous.Documents = DocumentUse::Revalidate;
  Client client(std::move(anonymous));
  return client.document(ctx, packageURL(Config.RegistryFor(name), name), name, false);
}

Result<std::string> Client::Download(const Context& ctx, std::string_view text, std::string_view integrity,
                                     const std::function<void(size_t)>& sized) {
  std::string bytes = ZELK_TRY(DownloadUnverified(ctx, text, sized));
  ZELK_TRY(VerifyIntegrity(bytes, integrity));
  return bytes;
}

Result<std::string> Client::DownloadUnverified(const Context& ctx, std::string_view text,
                                               const std::function<void(size_t)>& sized) {
  auto url = platform::ParseURL(text);
  if (!url.ok() || !isHTTPURL(*url)) return NewError("invalid tarball URL");
  return withRetries(ctx, [&](std::string* retryAfter) {
    return request(ctx, *url,
                   {.method = "GET",
                    .accept = "application/octet-stream",
                    .allowWebLogin = true,
                    .retryAfter = retryAfter,
                    .sized = &sized});
  });
}

Result<std::string> Client::Publish(const Context& ctx, std::string_view name, std::string_view document,
                                    std::string_view otp) {
  ZELK_TRY(checkName(name));
  platform::URL url = packageURL(Config.RegistryFor(name), name);
  return request(ctx, url,
                 {.method = "PUT", .body = document, .accept = "application/json", .otp = otp, .allowWebLogin = true});
}

std::string Client::TarballURL(std::string_view name, std::string_view fileName) const {
  platform::URL url = packageURL(Config.RegistryFor(name), name);
  url.AppendSegment("-");
  url.AppendSegment(fileName);
  return url.String();
}

}  // namespace zelk::registry
