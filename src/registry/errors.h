#pragma once

// The typed errors of the registry client. Callers find them with As<T>:
// publication reacts to OTPRequiredError and AuthenticationCompletedError;
// IsNotFound tells a registry's "no such package".

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zelk::registry {

// A request that never got an HTTP answer (connection, TLS, reading).
// "registry <Operation> <URL>: <cause>"
class TransportError final : public ErrorNode {
 public:
  TransportError(std::string operation, std::string url, Error err)
      : ErrorNode({err}), Operation(std::move(operation)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Message() const override;
  // Transport failures are worth another attempt.
  bool Retryable() const { return true; }

  std::string Operation;
  std::string URL;  // sanitized
  Error Err;
};

// A request that moved no byte for the configured time, or too few for
// the configured speed; retried like a transport failure. "registry
// request <URL> stalled for <seconds> s", "registry request <URL> was
// slower than <speed>/s for <seconds> s"
class StallError final : public ErrorNode {
 public:
  StallError(std::string url, int64_t seconds, size_t speed = 0) : URL(std::move(url)), Seconds(seconds), Speed(speed) {}
  std::string Message() const override;
  std::string URL;  // sanitized
  int64_t Seconds = 0;
  size_t Speed = 0;  // the minimum speed that was not reached; zero for a stall
};

// A web login that was not completed within the client's bound.
// "web login for <URL> was not completed in time"
class WebLoginTimeoutError final : public ErrorNode {
 public:
  explicit WebLoginTimeoutError(std::string url) : URL(std::move(url)) {}
  std::string Message() const override;
  std::string URL;  // sanitized
};

// A registry answered with a status the client does not accept, or with a
// response it refuses (redirect rules, size limit).
// "registry request <URL> failed with HTTP <status>: [<Code>: ]<Text>"
class RegistryError final : public ErrorNode {
 public:
  RegistryError(int statusCode, std::string code, std::string text, std::string url)
      : StatusCode(statusCode), Code(std::move(code)), Text(std::move(text)), URL(std::move(url)) {}
  std::string Message() const override;
  // Too many requests and server-side failures may pass.
  bool Retryable() const { return StatusCode == 429 || (StatusCode >= 500 && StatusCode <= 599); }

  int StatusCode;
  std::string Code;
  // The registry's own message (Message() is the whole error text).
  std::string Text;
  std::string URL;  // sanitized
};

// Whether err holds a registry's answer that what was asked for does not
// exist (HTTP 404), which a later request would meet again. Every other
// failure (the network, credentials, limits, server errors, cancellation)
// may pass.
bool IsNotFound(const Error& err);

// The registry wants a one-time password with the request.
class OTPRequiredError final : public ErrorNode {
 public:
  std::string Message() const override;
};

// A web login finished during a request that changes the registry; the
// caller repeats the request itself, which then carries the new token.
class AuthenticationCompletedError final : public ErrorNode {
 public:
  std::string Message() const override;
};

// The registry reported that the web login was refused.
class AuthDeniedError final : public ErrorNode {
 public:
  explicit AuthDeniedError(std::string text) : Text(std::move(text)) {}
  std::string Message() const override;
  // The registry's message, redacted; may be empty.
  std::string Text;
};

// Downloaded bytes do not match their published digest.
class IntegrityError final : public ErrorNode {
 public:
  explicit IntegrityError(std::string algorithm) : Algorithm(std::move(algorithm)) {}
  std::string Message() const override;
  std::string Algorithm;  // "sha512" or "sha1"
};

}  // namespace zelk::registry
