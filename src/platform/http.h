#pragma once

// HTTP over libcurl: one request at a time per call, HTTP/2 where the
// server offers it, compressed responses decoded, proxies from the
// environment, redirects never followed. Connections, DNS answers and TLS
// sessions are kept per HTTPClient, so its requests reuse connections.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelk::platform {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeaders Headers;  // sent in order
  std::string Body;     // none when empty
  // A transfer that moves no byte for this long ends with an
  // HTTPStallError; zero waits forever.
  std::chrono::seconds StallTimeout{60};
  // A transfer that moves fewer bytes (either way) than this many per
  // second over a whole StallTimeout ends with an HTTPStallError too; zero
  // lets it crawl.
  size_t MinimumSpeed = 0;
  // Told the length of a successful (2xx) response's body once its headers
  // have come, when the response states it.
  std::function<void(size_t)> OnLength;
  // The proxy to go through; empty leaves it to the environment's
  // variables. NoProxy lists hosts reached directly (comma-separated);
  // empty leaves that to the environment too.
  std::string Proxy;
  std::string NoProxy;
  // A client certificate and its key, as files or as PEM texts.
  std::string CertFile, KeyFile;
  std::string CertPEM, KeyPEM;
};

// How long establishing a connection may take.
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct HTTPResponse {
  int Status = 0;
  HTTPHeaders Headers;  // names in lower case, in arrival order
  std::string Body;
  // The body went on past the limit; Body holds its first limit bytes and
  // the rest was not read.
  bool Truncated = false;

  // The first value of a header (name in lower case), or empty.
  std::string Header(std::string_view name) const;
};

// How much memory the bodies of a client's responses may take at once
// while they are read, all transfers together.
inline constexpr size_t kDefaultBodyBudget = size_t(1) << 30;

struct HTTPOptions {
  // Certificate authorities to trust instead of the system's store.
  std::string CAFile{};
  // Certificate authorities (PEM) trusted besides those of CAFile, or of
  // the system's store when CAFile is empty.
  std::string ExtraCA{};
  // Whether server certificates go unchecked.
  bool Insecure = false;
  size_t BodyBudget = kDefaultBodyBudget;
};

// A transfer that failed after the response's status line arrived: the
// body could not be read.
class HTTPBodyError final : public ErrorNode {
 public:
  explicit HTTPBodyError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// A transfer that moved no byte for the request's StallTimeout, or fewer
// than its MinimumSpeed (then Speed) bytes per second over that time.
class HTTPStallError final : public ErrorNode {
 public:
  explicit HTTPStallError(std::chrono::seconds after, size_t speed = 0) : After(after), Speed(speed) {}
  std::string Message() const override;
  std::chrono::seconds After;
  size_t Speed = 0;  // zero: no byte moved
};

// A transfer whose body would have taken the bodies of the transfers under
// way past the client's BodyBudget; what it had read is dropped.
class HTTPBudgetError final : public ErrorNode {
 public:
  explicit HTTPBudgetError(size_t budget) : Budget(budget) {}
  std::string Message() const override;
  size_t Budget;
};

// How many body bytes to keep for a response with a given status.
using BodyLimit = std::function<size_t(int status)>;

class HTTPClient {
 public:
  explicit HTTPClient(HTTPOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request and reads the response. A transfer stops as soon as
  // ctx ends; the error is then the context's own. Safe to call from
  // several threads at once.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request, const BodyLimit& limit);

  struct shared;

 private:
  HTTPOptions options_;
  // Every trusted authority's PEM text when some are added; else empty.
  std::string trusted_;
  std::unique_ptr<shared> shared_;
};

}  // namespace zelk::platform
