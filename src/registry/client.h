#pragma once

// The registry client: every exchange with a registry goes through it.
// Redirects are followed by hand under strict rules, tokens go only where
// they were configured or obtained, and every error it reports is free of
// tokens and one-time passwords.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/http.h"
#include "platform/url.h"
#include "registry/config.h"
#include "registry/response.h"

namespace zelk::registry {

// The largest successful body (metadata document or tarball) accepted;
// far above any real package, so that a hostile registry cannot exhaust
// memory.
inline constexpr size_t kMaxBodySize = size_t(512) << 20;

struct keptDocument;

// How GetPackage uses the documents kept in ClientOptions::DocumentCache.
enum class DocumentUse : uint8_t {
  Revalidate,  // ask the registry whether a kept document changed (If-None-Match, If-Modified-Since)
  PreferKept,  // a kept document is used as it is; only missing ones are asked for
  KeptOnly,    // only kept documents: no request is made, and a missing one is an error
};

// Every setting of a client: its configuration and how it behaves. A
// client made from another's settings behaves alike.
struct ClientOptions {
  registry::Config Config;
  // The transport; shared so that an anonymous client reuses connections.
  std::shared_ptr<platform::HTTPClient> HTTP{};
  // Where web-login instructions are written; none prints nothing.
  Writer* Output = nullptr;
  // Pause between web-login polls; zero or less means one second.
  std::chrono::milliseconds PollInterval{1000};
  // How long a web login may stay pending before the request fails.
  std::chrono::milliseconds WebLoginTimeout{std::chrono::minutes(10)};
  std::function<Status(const Context&, const std::string&)> OpenBrowser{};
  std::function<Status(Writer&, const std::string&)> RenderQR{};
  // The first pause before repeating a metadata or tarball request after a
  // transport failure, 429 or 5xx; doubled for the second repeat.
  std::chrono::milliseconds RetryDelay{250};
  // Whether GetPackage asks for the full document, which tells when each
  // version was published, instead of the abbreviated one.
  bool FullMetadata = false;
  // The largest successful body accepted.
  size_t maxBodySize = kMaxBodySize;
  // Where metadata documents are kept with their validators; empty keeps
  // none.
  std::string DocumentCache{};
  DocumentUse Documents = DocumentUse::Revalidate;
};

// The same settings without any credential: a client made from them has
// no token to attach, wherever a request or its redirects go.
ClientOptions WithoutCredentials(ClientOptions options);

// The operations on a registry. How a request is made (redirects, tokens,
// web login, retries, redaction) stays inside the client.
class Client : public ClientOptions {
 public:
  explicit Client(registry::Config config);
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The package's metadata document, as the registry sent it.
  Result<std::string> GetPackage(const Context& ctx, std::string_view name);
  // The same without any credential and without web login.
  Result<std::string> GetPackageAnonymous(const Context& ctx, std::string_view name);
  // The tarball at url, verified against integrity; sized is told its
  // length as soon as the response states it.
  Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity,
                               const std::function<void(size_t)>& sized = {});
  // The same for an archive whose integrity is not known yet: the caller
  // records the digest of what came.
  Result<std::string> DownloadUnverified(const Context& ctx, std::string_view url,
                                         const std::function<void(size_t)>& sized = {});
  // Sends a publication document; the registry's response body.
  Result<std::string> Publish(const Context& ctx, std::string_view name, std::string_view document,
                              std::string_view otp);
  // The URL under which the registry serves a package's tarball.
  std::string TarballURL(std::string_view name, std::string_view fileName) const;

  // The URL as messages show it: without user information, and with every
  // secret (and each of extra) replaced by "[REDACTED]".
  std::string shownURL(const platform::URL& url, const std::vector<std::string>& extra = {}) const;
  // Every token the client may send, longest first.
  std::vector<std::string> secrets() const;

 private:
  // The module's tests reach the request engine through this subclass.
  friend class engineClient;

  // The request engine behind the operations above.
  struct requestOptions {
    std::string_view method = "GET";
    std::string_view body = {};
    std::string_view accept = {};
    std::string_view otp = {};
    bool allowWebLogin = false;
    // Set to the Retry-After header of a failed response, if any.
    std::string* retryAfter = nullptr;
    // How a failure to read a response body is reported: the operation
    // (the method when empty) and the texts redacted from the cause besides
    // the secrets (the one-time password when empty).
    std::string_view readOperation = {};
    std::string_view readSecret = {};
    // Told the length of a successful response's body, when it is stated.
    const std::function<void(size_t)>* sized = nullptr;
    // A kept copy of what is asked for: its validators are sent, and a
    // 304 answer sets notModified and gives an empty body. received is
    // given the validators of a successful response.
    const keptDocument* kept = nullptr;
    bool* notModified = nullptr;
    keptDocument* received = nullptr;
  };
  // A metadata document, through the document cache as Documents says.
  Result<std::string> document(const Context& ctx, const platform::URL& url, std::string_view name,
                               bool allowWebLogin);
  Result<std::string> request(const Context& ctx, const platform::URL& url, const requestOptions& options);
  std::string tokenFor(const platform::URL& url) const;
  // The Authorization header for a URL, or empty.
  std::string authorizationFor(const platform::URL& url) const;
  // Whether a request to url may carry credentials at all.
  bool mayAuthorize(const platform::URL& url) const;
  void saveExactToken(const platform::URL& url, const std::string& token);
  Error sanitizeError(const Error& err, const std::vector<std::string>& extra) const;
  // Runs fetch again after a failure worth repeating, as often as
  // fetch-retries says (twice when unset).
  Result<std::string> withRetries(const Context& ctx, const std::function<Result<std::string>(std::string*)>& fetch);
  Result<platform::HTTPResponse> doRegistryRequest(const Context& ctx, platform::URL& current,
                                                   const requestOptions& options, size_t successLimit);
  platform::HTTPRequest newRequest(const platform::URL& url, const requestOptions& options) const;
  Result<std::string> completeWebAuth(const Context& ctx, const platform::URL& requested, std::string_view loginURL,
                                      std::string_view doneURL);
  Error registryError(int status, const platform::URL& url, const std::vector<std::string>& extra,
                      const registryResponse& document) const;
  platform::HTTPClient& httpClient();
  // The media type metadata requests accept.
  std::string_view metadataType() const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> sessionTokens_;
  // Requests may run on several threads at once, but the user completes
  // one web login at a time; logins_ counts the finished ones.
  std::mutex loginMutex_;
  std::atomic<uint64_t> logins_{0};
};

std::unique_ptr<Client> NewClient(registry::Config config);

// Waits for interval or the end of ctx, whichever comes first.
Status waitForPoll(const Context& ctx, std::chrono::milliseconds interval);

}  // namespace zelk::registry
