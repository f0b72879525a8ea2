/*
 * Builds, sends and interprets every registry request. newRequest fills in the headers, the proxy
 * and the client certificate for one URL. doRegistryRequest sends the request through the shared
 * transport and follows redirects by hand. request maps the final response to a body, a 304
 * result, a size refusal, a one-time-password error, a web login or a RegistryError. withRetries
 * wraps a whole fetch and repeats the failures that worthRetrying accepts. Tokens from web logins
 * are kept in sessionTokens_ under mutex_ and take precedence over configured ones, while
 * loginMutex_ and logins_ let only one login run at a time.
 */
#include "registry/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <tuple>
#include <ctime>
#include <mutex>
#include <strings.h>

#include "base/format.h"
#include "registry/internal/kept.h"
#include "registry/errors.h"

namespace zelk::registry {

namespace {

// Error documents are small; anything larger is refused rather than read.
constexpr size_t kErrorBodyLimit = 1 << 20;
// Redirect responses are used only for their Location header, so their bodies are cut off at 4096
// bytes.
constexpr size_t kRedirectBodyLimit = 4096;
// followed is checked before each hop, so ten redirects are followed and the eleventh is refused.
// In the tests /chain/10 succeeds, and /chain/11 fails at /chain/1.
constexpr int kMaxRedirects = 10;
// Caps any pause a Retry-After header asks for, whether it is given in seconds or as a date.
constexpr std::chrono::seconds kMaxRetryAfter{30};
// Used when FetchRetries is unset. Attempts 0, 1 and 2 run, so a failing fetch is made three times
// in all.
constexpr int kMaxRetries = 2;

// Used both for a truncated successful body and for an error body over kErrorBodyLimit, so both
// give the same message.
constexpr std::string_view kSizeLimitMessage = "registry response exceeded size limit";

bool is2xx(int status) { return status >= 200 && status <= 299; }

// Only these methods are replayed across a redirect, or repeated after a web login, without asking
// the caller.
bool readOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The code is left empty, and callers pass a URL already made presentable by shownURL.
Error refuse(int status, std::string url, std::string message) {
  return MakeError<RegistryError>(status, "", std::move(message), std::move(url));
}

// The pause a Retry-After header asks for (seconds or an HTTP date), or
// nothing when it asks for none that can be read.
std::optional<std::chrono::milliseconds> retryAfterDelay(const std::string& value) {
  // No header means no asked-for pause, so withRetries keeps its own doubling delay.
  if (value.empty()) return std::nullopt;
  // Digits only is the delta-seconds form. Anything else is tried as an HTTP date below.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than six digits is far beyond the cap, and returning early keeps stol away from huge
    // inputs. For example "9999999" gives 30 s.
    if (value.size() > 6) return kMaxRetryAfter;
    // "5" gives 5000 ms, while "120" is capped to 30 s.
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stol(value)), kMaxRetryAfter);
  }
  // curl_getdate returns a negative value for text it cannot parse, and that gives no pause.
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  // A date already in the past gives a zero pause rather than a negative one.
  auto wait = std::chrono::seconds(std::max<time_t>(0, when - std::time(nullptr)));
  return std::min<std::chrono::milliseconds>(wait, kMaxRetryAfter);
}

// Transport and stall failures are always worth another attempt. A registry status is worth one
// only when its error says it is retryable.
bool worthRetrying(const Error& err) {
  if (dynamic_cast<const TransportError*>(err.Node()) || dynamic_cast<const StallError*>(err.Node())) return true;
  auto* registryErr = dynamic_cast<const RegistryError*>(err.Node());
  return registryErr && registryErr->Retryable();
}

}  // namespace

// The options are taken by value and only the credentials are cleared. The transport pointer and
// the callbacks stay shared with the caller's options.
ClientOptions WithoutCredentials(ClientOptions options) {
  options.Config.Credentials.clear();
  return options;
}

// The transport a configuration asks for: its trusted authorities and
// whether certificates are checked.
static platform::HTTPOptions transportOptions(const registry::Config& config) {
  // Certificate checking is turned off exactly when TLS.Strict is false.
  return {.CAFile = config.TLS.Bundle, .ExtraCA = config.TLS.ExtraPEM, .Insecure = config.TLS.Strict == false};
}

Client::Client(registry::Config config)
    : ClientOptions{.Config = std::move(config)} {
  // This constructor always builds a transport of its own from the TLS settings.
  HTTP = std::make_shared<platform::HTTPClient>(transportOptions(Config));
}

// HTTP is kept as given and may be null. In that case httpClient builds the transport on first
// use.
Client::Client(ClientOptions options) : ClientOptions(std::move(options)) {}

std::unique_ptr<Client> NewClient(registry::Config config) { return std::make_unique<Client>(std::move(config)); }

// Builds the transport lazily from the configuration when the options supplied none.
platform::HTTPClient& Client::httpClient() {
  if (!HTTP) HTTP = std::make_shared<platform::HTTPClient>(transportOptions(Config));
  return *HTTP;
}

// A token saved by a web login for this exact target wins. Otherwise the configured token is used,
// and either one is dropped when mayAuthorize refuses the URL.
std::string Client::tokenFor(const platform::URL& url) const {
  std::string token;
  {
    // A shared lock lets concurrent requests look up tokens while saveExactToken takes the lock
    // exclusively.
    std::shared_lock lock(mutex_);
    auto it = sessionTokens_.find(sessionTargetKey(url));
    if (it != sessionTokens_.end()) token = it->second;
  }
  if (token.empty()) token = Config.TokenFor(url);
  // The gate is applied after the lookup, so a session token faces the same plain-HTTP rule as a
  // configured one.
  return mayAuthorize(url) ? token : "";
}

bool Client::mayAuthorize(const platform::URL& url) const {
  // Every scheme other than plain http may carry credentials, and plain http needs the host check
  // below.
  if (url.Scheme != "http") return true;
  // Credentials go over plain HTTP only to a host whose configured
  // registry is itself plain HTTP; a tarball URL written "http://" by
  // mistake must not carry a secret meant for an HTTPS registry in clear
  // text.
  auto plainRegistryOnHost = [&url](const platform::URL& registry) {
    // Hosts are compared without regard to case. The port is not part of the comparison.
    return registry.Scheme == "http" && strcasecmp(registry.Host().c_str(), url.Host().c_str()) == 0;
  };
  // The default registry is checked first, then each scoped registry.
  if (Config.Registry && plainRegistryOnHost(*Config.Registry)) return true;
  return std::any_of(Config.Scopes.begin(), Config.Scopes.end(),
                     [&](const auto& scope) { return plainRegistryOnHost(scope.second); });
}

// A token becomes a Bearer header. Without one, the configured authorization is used, but only
// behind the same mayAuthorize gate.
std::string Client::authorizationFor(const platform::URL& url) const {
  if (std::string token = tokenFor(url); !token.empty()) return "Bearer " + token;
  return mayAuthorize(url) ? Config.AuthorizationFor(url) : "";
}

void Client::saveExactToken(const platform::URL& url, const std::string& token) {
  // An empty token is never stored, so tokenFor falls back to the configured one.
  if (token.empty()) return;
  std::unique_lock lock(mutex_);
  // A later login for the same target replaces the earlier token.
  sessionTokens_[sessionTargetKey(url)] = token;
}

// Returns the configured credential secrets plus every non-empty session token, to be redacted
// from any text shown.
std::vector<std::string> Client::secrets() const {
  std::vector<std::string> list = Config.sortedCredentialSecrets();
  {
    std::shared_lock lock(mutex_);
    for (const auto& [key, token] : sessionTokens_) {
      if (!token.empty()) list.push_back(token);
    }
  }
  // Longest first, so a secret that contains a shorter one is replaced whole. In the tests
  // "xxabcxx" becomes [REDACTED] rather than xx[REDACTED]xx.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return list;
}

// Only the redacted message survives, as a new plain error, so the cause's type is not carried
// along.
Error Client::sanitizeError(const Error& err, const std::vector<std::string>& extra) const {
  std::vector<std::string> list = secrets();
  list.insert(list.end(), extra.begin(), extra.end());
  return NewError(redact(err.Message(), list));
}

// sanitizedURL drops the user information, the query and the fragment, and then the secrets are
// replaced in what remains, such as the path.
std::string Client::shownURL(const platform::URL& url, const std::vector<std::string>& extra) const {
  std::vector<std::string> list = secrets();
  list.insert(list.end(), extra.begin(), extra.end());
  return redact(sanitizedURL(&url), list);
}

// The registry's code and message are redacted with the same list as the URL, since a registry may
// echo a token back.
Error Client::registryError(int status, const platform::URL& url, const std::vector<std::string>& extra,
                            const registryResponse& document) const {
  std::vector<std::string> list = secrets();
  list.insert(list.end(), extra.begin(), extra.end());
  return MakeError<RegistryError>(status, redact(document.Code, list), redact(document.message(), list),
                                  shownURL(url, extra));
}

// Built afresh for each attempt and each redirect hop. The Authorization header, proxy and client
// certificate therefore always match the URL of that hop.
platform::HTTPRequest Client::newRequest(const platform::URL& url, const requestOptions& options) const {
  platform::HTTPRequest req;
  req.Method = std::string(options.method);
  req.URL = url.String();
  req.Body = std::string(options.body);
  // The stall timeout and minimum speed are what make the transport report a stall, which becomes
  // StallError.
  req.StallTimeout = Config.FetchTimeout;
  req.MinimumSpeed = Config.MinimumSpeed;
  if (options.sized != nullptr) req.OnLength = *options.sized;
  req.Headers.emplace_back("Accept", std::string(options.accept));
  // Content-Type is sent only when there is a body.
  if (!options.body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  if (!options.otp.empty()) req.Headers.emplace_back("npm-otp", std::string(options.otp));
  // The validators come only from a kept document, which is what makes a 304 answer possible.
  if (options.kept != nullptr && !options.kept->etag.empty()) req.Headers.emplace_back("If-None-Match", options.kept->etag);
  if (options.kept != nullptr && !options.kept->lastModified.empty()) {
    req.Headers.emplace_back("If-Modified-Since", options.kept->lastModified);
  }
  // No header is sent when authorizationFor found nothing allowed for this URL.
  if (std::string header = authorizationFor(url); !header.empty()) req.Headers.emplace_back("Authorization", header);
  req.Proxy = Config.ProxyFor(url);
  req.NoProxy = Config.Proxy.None.value_or("");
  // The file pair is chosen per URL, while the PEM texts apply to every request.
  std::tie(req.CertFile, req.KeyFile) = Config.CertificateFor(url);
  req.CertPEM = Config.TLS.Cert.value_or("");
  req.KeyPEM = Config.TLS.Key.value_or("");
  return req;
}

// current is updated in place on each hop, so the caller learns the URL that finally answered.
Result<platform::HTTPResponse> Client::doRegistryRequest(const Context& ctx, platform::URL& current,
                                                         const requestOptions& options, size_t successLimit) {
  // The body limit depends on the status. A success gets the caller's limit and a redirect gets
  // 4096 bytes. An error gets one byte over 1 MiB, so that request can accept a body of exactly 1
  // MiB and refuse anything longer.
  const platform::BodyLimit limit = [successLimit](int status) -> size_t {
    if (is2xx(status)) return successLimit;
    if (isRedirect(status)) return kRedirectBodyLimit;
    return kErrorBodyLimit + 1;
  };
  std::string method(options.method);
  for (int followed = 0;; ++followed) {
    auto response = httpClient().Do(ctx, newRequest(current, options), limit);
    if (!response.ok()) {
      // Once the context has ended, its own error is reported instead of the transport failure it
      // caused.
      if (ctx.Done()) return ctx.Err();
      if (const auto* stall = As<platform::HTTPStallError>(response.error())) {
        // The one-time password is redacted from the shown URL.
        return MakeError<StallError>(shownURL(current, {std::string(options.otp)}), stall->After.count(), stall->Speed);
      }
      // For a failure while reading a body, the caller may name the operation and the extra
      // secret. For example, web-login polling reports "registry authentication polling" instead
      // of the method.
      if (As<platform::HTTPBodyError>(response.error())) {
        std::string operation(options.readOperation.empty() ? options.method : options.readOperation);
        std::string secret(options.readOperation.empty() ? options.otp : options.readSecret);
        return MakeError<TransportError>(operation, shownURL(current),
                                         sanitizeError(response.error(), {secret}));
      }
      // The raw URL string is redacted from the cause as a whole, so a query that shownURL drops
      // cannot leak through the cause text.
      return MakeError<TransportError>(
          method, shownURL(current, {std::string(options.otp)}),
          sanitizeError(response.error(), {std::string(options.otp), current.String()}));
    }
    int status = response->Status;
    // Every status other than a redirect, including errors, is handed back for request to
    // interpret.
    if (!isRedirect(status)) return response;
    // A PUT or another mutation is refused rather than replayed to another URL.
    if (!readOnly(method)) {
      return refuse(status, shownURL(current), Sprintf("refusing to replay %s request across a registry redirect", method));
    }
    if (followed >= kMaxRedirects) return refuse(status, shownURL(current), "too many registry redirects");
    // An absent or empty Location would resolve to the same URL and loop.
    std::string location = response->Header("location");
    // An empty Location is turned into an error, so it fails like one that cannot be parsed.
    auto next = location.empty() ? Result<platform::URL>(NewError("")) : current.Resolve(location);
    // The tests show that a location carrying user information, or a scheme such as ftp, ends up
    // here as well.
    if (!next.ok() || !isHTTPURL(*next)) return refuse(status, shownURL(current), "registry returned an invalid redirect location");
    // Going from http to https is allowed. Going from https down to http is not.
    if (current.Scheme == "https" && next->Scheme != "https") {
      return refuse(status, shownURL(current), "refusing registry redirect from HTTPS to HTTP");
    }
    // The loop builds the next request for the new URL, so the token is chosen again for the new
    // host.
    current = std::move(*next);
  }
}

Result<std::string> Client::request(const Context& ctx, const platform::URL& url, const requestOptions& options) {
  platform::URL final = url;
  // Reading the login count before the request lets the code below notice a login that finished
  // while this request was in flight.
  const uint64_t logins = logins_.load();
  platform::HTTPResponse response = ZELK_TRY(doRegistryRequest(ctx, final, options, maxBodySize));
  int status = response.Status;
  // A 304 counts as "not modified" only when the caller passed both a kept document and a flag.
  // Otherwise it falls through to the error path.
  if (status == 304 && options.kept != nullptr && options.notModified != nullptr) {
    *options.notModified = true;
    return std::string();
  }
  if (is2xx(status)) {
    // Truncated means the body ran past successLimit. In the tests, 5000 bytes pass with a limit
    // of 5000 and are refused with 4999.
    if (response.Truncated) return refuse(status, shownURL(final), std::string(kSizeLimitMessage));
    // Validators are recorded only for a successful response, and empty headers are recorded as
    // empty strings.
    if (options.received != nullptr) {
      options.received->etag = response.Header("etag");
      options.received->lastModified = response.Header("last-modified");
    }
    return std::move(response.Body);
  }
  // This is set before the size check, so withRetries sees the header even when the body is
  // refused.
  if (options.retryAfter) *options.retryAfter = response.Header("retry-after");
  // The transport read one byte over the limit, so more than 1 MiB here means the document was cut
  // and cannot be decoded.
  if (response.Body.size() > kErrorBodyLimit) return refuse(status, shownURL(final), std::string(kSizeLimitMessage));
  registryResponse document = decodeRegistryResponse(response.Body);
  // A one-time-password challenge wins over a web login offered in the same response, and no poll
  // is made.
  if (isOTPChallenge(response, document)) return MakeError<OTPRequiredError>();
  // A web login needs permission from the caller and both URLs from the registry.
  if (options.allowWebLogin && !document.AuthURL.empty() && !document.DoneURL.empty()) {
    // One login at a time: a login that finished while this request was
    // under way may have brought what it needs, so it asks again first.
    std::unique_lock login(loginMutex_);
    if (logins_.load() != logins) {
      login.unlock();
      // The repeat starts from the original URL, with web login still allowed, so this thread may
      // prompt later under its own count.
      return request(ctx, url, options);
    }
    requestOptions again = options;
    // The repeat may not start another login, so a second challenge is reported instead of
    // looping.
    again.allowWebLogin = false;
    // Checking cancellation here stops the code from prompting the user for a request that has
    // already been abandoned.
    if (Error err = ctx.Err(); !err.ok()) return err;
    auto token = completeWebAuth(ctx, final, document.AuthURL, document.DoneURL);
    // The token is saved for the URL that actually issued the challenge, which is the URL after
    // redirects.
    if (token.ok()) saveExactToken(final, *token);
    // Counted whether or not the login succeeded. Requests waiting on the lock then see the change
    // and ask again rather than prompting at once.
    ++logins_;
    login.unlock();
    if (!token.ok()) return std::move(token).error();
    if (Error err = ctx.Err(); !err.ok()) return err;
    // A mutation is not replayed after a login. The caller gets an error asking it to retry
    // explicitly.
    if (!readOnly(options.method)) return MakeError<AuthenticationCompletedError>();
    return request(ctx, final, again);
  }
  // The one-time password is redacted along with the stored secrets.
  return registryError(status, final, {std::string(options.otp)}, document);
}

Result<std::string> Client::withRetries(const Context& ctx,
                                        const std::function<Result<std::string>(std::string*)>& fetch) {
  // fetch is handed a string to fill with any Retry-After value, and it is cleared for each
  // attempt.
  for (int attempt = 0;; ++attempt) {
    std::string retryAfter;
    auto result = fetch(&retryAfter);
    // A success, the retry limit, an ended context or a failure that is not worth retrying ends
    // the loop and returns the last result unchanged.
    if (result.ok() || attempt >= Config.FetchRetries.value_or(kMaxRetries) || ctx.Done() || !worthRetrying(result.error())) return result;
    // The pause doubles from RetryDelay. With the default of 250 ms that is 250 ms and then 500
    // ms.
    std::chrono::milliseconds delay = RetryDelay * (1 << attempt);
    // A readable Retry-After replaces the doubling pause. "0" repeats at once.
    if (auto asked = retryAfterDelay(retryAfter)) delay = *asked;
    // An ended context during the pause returns the context's error instead of the last failure.
    if (Status waited = waitForPoll(ctx, delay); !waited.ok()) return waited.error();
  }
}

Status waitForPoll(const Context& ctx, std::chrono::milliseconds interval) {
  // A true result is taken to mean the context ended first, and its error is returned.
  if (ctx.WaitFor(interval)) return ctx.Err();
  return Ok();
}

}  // namespace zelk::registry
