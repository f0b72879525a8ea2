/*
 * Completes a registry web login. It checks the login and completion URLs, shows or opens the
 * login page, then polls the completion URL. Polling ends when the registry hands over a token,
 * refuses, returns another error or the login timeout passes. Output, RenderQR and OpenBrowser are
 * optional hooks, and anything shown or wrapped into an error is redacted.
 */
#include "registry/client.h"

#include "base/format.h"
#include "registry/errors.h"

// Web login: the registry names a page for the user and a URL to poll until
// the login completes and delivers a token.
namespace zelk::registry {

namespace {

// Completion documents are small; a longer body is cut, not refused.
constexpr size_t kPollBodyLimit = (1 << 20) + 1;

}  // namespace

Result<std::string> Client::completeWebAuth(const Context& ctx, const platform::URL& requested, std::string_view loginText,
                                            std::string_view doneText) {
  auto login = platform::ParseURL(loginText);
  // Both URLs must parse and pass isHTTPURL before anything is shown or opened.
  if (!login.ok() || !isHTTPURL(*login)) return NewError("registry returned an invalid web authentication URL");
  auto done = platform::ParseURL(doneText);
  if (!done.ok() || !isHTTPURL(*done)) return NewError("registry returned an invalid web authentication completion URL");
  const std::string loginURL = login->String();
  const std::string doneURL = done->String();

  if (Output) {
    ZELK_TRY(Output->Write(Sprintf("Authenticate at: %s\n", redact(loginURL, secrets()))));
    if (RenderQR) {
      // A hook's error is scrubbed of the login URL before it is wrapped.
      if (Status drawn = RenderQR(*Output, loginURL); !drawn.ok()) {
        return Errorf("render authentication QR code: %w", sanitizeError(drawn.error(), {loginURL}));
      }
    }
  }
  if (OpenBrowser) {
    if (Status opened = OpenBrowser(ctx, loginURL); !opened.ok()) {
      return Errorf("open authentication URL: %w", sanitizeError(opened.error(), {loginURL}));
    }
  }
  // A zero or negative PollInterval falls back to one second.
  std::chrono::milliseconds interval = PollInterval.count() > 0 ? PollInterval : std::chrono::seconds(1);

  const requestOptions poll{.method = "GET",
                            .body = "",
                            .accept = "application/json",
                            .otp = "",
                            .readOperation = "authentication polling",
                            .readSecret = doneURL};
  // The deadline uses the steady clock, so wall-clock changes do not stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + WebLoginTimeout;
  for (;;) {
    platform::URL current = *done;
    platform::HTTPResponse response = ZELK_TRY(doRegistryRequest(ctx, current, poll, kPollBodyLimit));
    registryResponse document = decodeRegistryResponse(response.Body);
    int status = response.Status;
    // A 202, or a 404 whose body reports pending, means the login is still in progress.
    if (status == 202 || (status == 404 && document.Status == "pending")) {
      // Stops before sleeping if the next poll would fall past the deadline: with one second left
      // and a one-second interval it still waits, but with half a second left it stops.
      if (std::chrono::steady_clock::now() + interval > deadline) {
        return MakeError<WebLoginTimeoutError>(shownURL(requested, {loginURL, doneURL}));
      }
      ZELK_TRY(waitForPoll(ctx, interval));
      continue;
    }
    // Any other 2xx status ends polling with the decoded token.
    if (status >= 200 && status <= 299) return document.Token;
    // A 401 or 403, or a denied status under any code, is reported as denied, with secrets and
    // both URLs redacted.
    if (status == 401 || status == 403 || document.Status == "denied") {
      return MakeError<AuthDeniedError>(redact(redact(document.message(), secrets()), {loginURL, doneURL}));
    }
    // Every remaining status becomes a general registry error naming the completion URL.
    return registryError(status, current, {loginURL, doneURL}, document);
  }
}

}  // namespace zelk::registry
