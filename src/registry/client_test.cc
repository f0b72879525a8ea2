/*
 * Exercises the client against a local HTTP server, plus a TLS server where needed. The tests
 * cover redirect and token-routing rules, error documents and size limits, one-time-password and
 * web-login challenges, cancellation, stalls, retries, the shared body budget, redaction,
 * credential-free options and the document cache. engineClient exposes the private request engine.
 * The ClientTest fixture clears proxy variables and records each request's headers in Seen through
 * a pre-routing handler. It builds clients whose default registry is the test server, with kTokenA
 * as that host's token. Every failure message passes through messageOf, which checks that no test
 * secret leaked.
 */
#include "registry/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <mutex>

#include "base/format.h"
#include "platform/digest.h"
#include "platform/temp.h"
#include "registry/errors.h"
#include "registry/test_server.h"
#include "zelk/build_config.h"

namespace zelk::registry {

// The client with its request engine open to these tests (the client's friend).
class engineClient final : public Client {
 public:
  using Client::Client;
  using Client::request;
  using Client::sanitizeError;
  using Client::saveExactToken;
  using Client::tokenFor;
  using Client::withRetries;
};

namespace {

using testing::ConnectProxy;
using testing::TestCertificates;
using testing::TestServer;
using testing::tlsServer;
using namespace std::chrono_literals;

// Four distinct secrets. Every error message and printed line is checked for each of them.
const std::string kTokenA = "token-A-0123456789";
const std::string kTokenB = "token-B-9876543210";
const std::string kSession = "session-token-5555";
const std::string kOTP = "otp-424242";

// No secret may appear in any error text or printed line.
void expectClean(std::string_view text) {
  // A plain substring search, so even part of a longer message counts as a leak.
  for (const std::string& secret : {kTokenA, kTokenB, kSession, kOTP}) {
    EXPECT_EQ(text.find(secret), std::string_view::npos) << "secret in: " << text;
  }
}

std::string messageOf(const Result<std::string>& result) {
  // A success yields an empty string, so comparing it against an expected error message fails
  // visibly.
  if (result.ok()) return "";
  std::string text = result.error().Message();
  // Each error message checked by the tests is also checked for leaked secrets as a side effect.
  expectClean(text);
  return text;
}

// Records what requests carried, per path.
struct Seen {
  // Handlers run on the server's threads, so every list is guarded by this mutex.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> auth;  // path, Authorization
  std::vector<std::string> accepts, otps, agents;
  // All four lists are appended together, so the same index refers to the same request in each.
  void add(const httplib::Request& req) {
    std::lock_guard lock(mu);
    agents.push_back(req.get_header_value("User-Agent"));
    auth.emplace_back(req.path, req.get_header_value("Authorization"));
    accepts.push_back(req.get_header_value("Accept"));
    otps.push_back(req.get_header_value("npm-otp"));
  }
  std::string authFor(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto& [p, a] : auth) {
      if (p == path) return a;
    }
    return "<none>";
  }
  // Counts requests to a path whatever their method, so a GET and a PUT to /down add up.
  int hits(const std::string& path) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [p, a] : auth) n += p == path;
    return n;
  }
};

// A handler that sends count bytes, one every 10 ms, while the client
// reads; started is set when a request arrives.
httplib::Server::Handler trickle(int count, std::atomic<bool>* started = nullptr) {
  // Each request gets its own chunk provider, and started lets a test wait until the transfer has
  // begun.
  return [count, started](const httplib::Request&, httplib::Response& res) {
    if (started != nullptr) *started = true;
    res.set_chunked_content_provider("application/octet-stream", [count](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < count && sink.is_writable(); ++i) {
        // Stops writing as soon as the client has gone, so a cancelled request does not keep the
        // server thread busy.
        if (!sink.write("x", 1)) return false;
        // At 10 ms a byte, 300 bytes take about 3 s and 3000 bytes about 30 s. Both are far longer
        // than any test waits.
        std::this_thread::sleep_for(10ms);
      }
      sink.done();
      return true;
    });
  };
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables from the environment would divert the local requests. The proxy test sets
    // its own variable and removes it again.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    // Returning Unhandled lets the route registered by each test still answer after the request is
    // recorded.
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      seen.add(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  // Passing "localhost" reaches the same server under another host name, which is what the
  // token-routing tests rely on.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") { return server.URL(path, host); }

  std::unique_ptr<engineClient> client(std::string npmrc = "") {
    std::string text = "registry=" + url("/") + "\n//127.0.0.1:" + std::to_string(server.Port()) +
                       "/:_authToken=" + kTokenA + "\n" + npmrc;
    // The lookup callback yields nothing for any name, so only the text above shapes the
    // configuration.
    auto config = ParseConfig(text, [](std::string_view) { return std::nullopt; });
    EXPECT_TRUE(config.ok()) << config.error().Message();
    auto c = std::make_unique<engineClient>(std::move(*config));
    // Millisecond pauses keep retries and web-login polls from slowing the tests down.
    c->RetryDelay = 1ms;
    c->PollInterval = 1ms;
    return c;
  }

  // /pkg asks for a web login whose completion URL, /done, stays pending.
  void serveEndlessLogin() {
    // The completion URL answers 202 forever, so the login can only end by timeout or
    // cancellation.
    server->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"authUrl":")" + url("/auth") + R"(","doneUrl":")" + url("/done") + R"("})",
                      "application/json");
    });
    server->Get("/done", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  }

  // Every request carries kOTP, so each failure message is also checked for the one-time password.
  Result<std::string> get(engineClient& c, const std::string& path, bool webLogin = false) {
    return c.request(ctx, *platform::ParseURL(url(path)),
                     {.method = "GET", .accept = "application/json", .otp = kOTP, .allowWebLogin = webLogin});
  }

  Context ctx;
  TestServer server;
  Seen seen;
};

// An empty location leaves the header out entirely.
void redirect(httplib::Response& res, int status, const std::string& location) {
  res.status = status;
  if (!location.empty()) res.set_header("Location", location);
}

TEST_F(ClientTest, RedirectToAnotherHostCarriesOnlyThatHostsToken) {
  // The redirect goes to the same server under another host name, which has no token of its own
  // here.
  server->Get("/first", [&](const httplib::Request&, httplib::Response& res) { redirect(res, 302, url("/second", "localhost")); });
  server->Get("/second", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.Start();

  auto plain = client();
  EXPECT_EQ(get(*plain, "/first").value(), "{}");
  EXPECT_EQ(seen.authFor("/first"), "Bearer " + kTokenA);
  EXPECT_EQ(seen.authFor("/second"), "");

  seen.auth.clear();
  // localhost is configured as a plain HTTP registry too, so its token may
  // travel over HTTP.
  std::string port = std::to_string(server.Port());
  // This adds a token for localhost, plus a scoped registry on plain http there. That makes
  // mayAuthorize allow a token over plain HTTP to that host.
  auto both = client("//localhost:" + port + "/:_authToken=" + kTokenB + "\n@other:registry=http://localhost:" + port + "/\n");
  EXPECT_EQ(get(*both, "/first").value(), "{}");
  EXPECT_EQ(seen.authFor("/second"), "Bearer " + kTokenB);
}

TEST_F(ClientTest, RedirectRules) {
  // Each /chain/n redirects to /chain/n-1, and /chain/0 answers "end". /chain/n therefore takes n
  // redirects.
  server->Get(R"(/chain/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("end", "text/plain");
    redirect(res, 302, "/chain/" + std::to_string(n - 1));
  });
  server->Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  // Sets an empty Location header explicitly, which differs from the missing one served at
  // /no-location.
  server->Get("/empty-location", [](const httplib::Request&, httplib::Response& res) { redirect(res, 301, ""); res.set_header("Location", ""); });
  server->Get("/userinfo", [&](const httplib::Request&, httplib::Response& res) {
    // The location embeds kTokenA as user information. It must be refused, and the token must not
    // appear in the message.
    redirect(res, 307, "http://user:" + kTokenA + "@127.0.0.1:" + std::to_string(server.Port()) + "/chain/0");
  });
  server->Get("/ftp", [](const httplib::Request&, httplib::Response& res) { redirect(res, 308, "ftp://127.0.0.1/x"); });
  server->Put("/put307", [](const httplib::Request&, httplib::Response& res) { redirect(res, 307, "/chain/0"); });
  server.Start();
  auto c = client();

  // Ten redirects is exactly the limit and succeeds.
  EXPECT_EQ(get(*c, "/chain/10").value(), "end");
  const std::string base = url("");
  struct {
    std::string path, want;
  } cases[] = {
      {"/chain/11", "registry request " + base + "/chain/1 failed with HTTP 302: too many registry redirects"},
      {"/no-location", "registry request " + base + "/no-location failed with HTTP 302: registry returned an invalid redirect location"},
      {"/empty-location", "registry request " + base + "/empty-location failed with HTTP 301: registry returned an invalid redirect location"},
      {"/userinfo", "registry request " + base + "/userinfo failed with HTTP 307: registry returned an invalid redirect location"},
      {"/ftp", "registry request " + base + "/ftp failed with HTTP 308: registry returned an invalid redirect location"},
  };
  // Every refusal must be a RegistryError, so callers can read its status.
  for (const auto& item : cases) {
    auto result = get(*c, item.path);
    EXPECT_EQ(messageOf(result), item.want);
    if (!result.ok()) {
      EXPECT_NE(As<RegistryError>(result.error()), nullptr);
    }
  }
  // /chain/11 stops at /chain/1 and the other cases never reach the chain's end, so only the first
  // request reached /chain/0.
  EXPECT_EQ(seen.hits("/chain/0"), 1);  // only the ten-step chain reached the end

  // Publish sends a PUT. The 307 it receives must not be replayed to /chain/0.
  auto put = c->Publish(ctx, "put307", "{}", kOTP);
  EXPECT_EQ(messageOf(put), "registry request " + base + "/put307 failed with HTTP 307: refusing to replay PUT request across a registry redirect");
  EXPECT_EQ(As<RegistryError>(put.error())->StatusCode, 307);
  // The count is still one, which proves the PUT was not replayed.
  EXPECT_EQ(seen.hits("/chain/0"), 1);
}

TEST_F(ClientTest, HTTPSRedirectsAndProxy) {
  // The test cannot run without certificates, and its assertion says why.
  tlsServer made;
  ASSERT_TRUE(made.server) << "openssl could not make test certificates";
  TestServer& tls = *made.server;
  const TestCertificates& certs = made.certs;
  // An HTTPS answer pointing to plain HTTP, which the client must refuse.
  tls->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) { redirect(res, 302, url("/ok")); });
  tls->Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("secure " + req.get_header_value("Authorization"), "text/plain");
  });
  // A plain answer pointing to HTTPS, which is allowed. kTokenB is configured for the TLS port
  // only.
  server->Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { redirect(res, 302, tls.URL("/ok")); });
  server->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  tls.Start();
  server.Start();

  auto c = client("//127.0.0.1:" + std::to_string(tls.Port()) + "/:_authToken=" + kTokenB + "\n");
  // The transport is replaced with one that trusts the test authority.
  c->HTTP = std::make_shared<platform::HTTPClient>(platform::HTTPOptions{.CAFile = certs.CA});
  auto tlsGet = [&](const std::string& path) {
    return c->request(ctx, *platform::ParseURL(tls.URL(path)), {.method = "GET", .accept = "*/*"});
  };
  EXPECT_EQ(messageOf(tlsGet("/to-http")),
            "registry request " + tls.URL("/to-http") + " failed with HTTP 302: refusing registry redirect from HTTPS to HTTP");
  // The TLS handler echoes the Authorization it received. After the upgrade, the token for the TLS
  // host is sent rather than kTokenA.
  EXPECT_EQ(get(*c, "/to-https").value(), "secure Bearer " + kTokenB);

  // Without the test authority the server is not trusted.
  auto untrusted = client();
  auto failed = untrusted->request(ctx, *platform::ParseURL(tls.URL("/ok")), {.method = "GET", .accept = "*/*"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(As<TransportError>(failed.error()), nullptr);
  // A transport failure is reported as "registry METHOD URL: cause", which is different from the
  // "failed with HTTP" form.
  EXPECT_TRUE(messageOf(failed).starts_with("registry GET " + tls.URL("/ok") + ": ")) << messageOf(failed);

  // A proxy named by https_proxy carries the request through a tunnel.
  ConnectProxy proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  // A new transport, made after the variable is set, is installed for the proxied request.
  auto proxied = std::make_shared<platform::HTTPClient>(platform::HTTPOptions{.CAFile = certs.CA});
  c->HTTP = proxied;
  EXPECT_EQ(tlsGet("/ok").value(), "secure Bearer " + kTokenB);
  ::unsetenv("https_proxy");
  // Exactly one tunnel through the proxy proves that the request went through it.
  EXPECT_EQ(proxy.Tunnels(), 1);
}

TEST_F(ClientTest, ErrorDocuments) {
  auto reply = [&](const std::string& path, int status, std::string body) {
    server->Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  // The JSON wrapping adds twelve bytes, so the document is exactly 1 MiB, which is the largest
  // error body accepted.
  std::string exact = "{\"error\":\"" + std::string((1 << 20) - 12, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1u << 20);
  reply("/error", 404, R"({"error":"not found"})");
  reply("/code", 404, R"({"code":"E404","error":"not found"})");
  reply("/empty", 404, "");
  reply("/html", 500, "<html>oops</html>");
  // Of the error, reason and message fields, the expected text is the message.
  reply("/order", 400, R"({"error":"e","reason":"r","message":"m","code":7})");
  // The token appears both as the code and inside the error text, and the one-time password
  // appears in the text. All three must be redacted.
  reply("/secret", 403, R"({"code":")" + kTokenA + R"(","error":"bad token )" + kTokenA + " otp " + kOTP + R"("})");
  reply("/exact", 413, exact);
  // One byte over 1 MiB is refused with the size-limit message instead of being decoded.
  reply("/over", 413, exact + " ");
  // A successful body used to test maxBodySize below.
  reply("/big", 200, std::string(5000, 'b'));
  server.Start();
  auto c = client();
  const std::string base = url("");
  struct {
    std::string path, want;
  } cases[] = {
      {"/error", "registry request " + base + "/error failed with HTTP 404: not found"},
      {"/code", "registry request " + base + "/code failed with HTTP 404: E404: not found"},
      {"/empty", "registry request " + base + "/empty failed with HTTP 404: registry rejected the request"},
      {"/html", "registry request " + base + "/html failed with HTTP 500: registry rejected the request"},
      {"/order", "registry request " + base + "/order failed with HTTP 400: m"},
      {"/secret", "registry request " + base + "/secret failed with HTTP 403: [REDACTED]: bad token [REDACTED] otp [REDACTED]"},
      {"/exact", "registry request " + base + "/exact failed with HTTP 413: " + exact.substr(10, exact.size() - 12)},
      {"/over", "registry request " + base + "/over failed with HTTP 413: registry response exceeded size limit"},
  };
  for (const auto& item : cases) EXPECT_EQ(messageOf(get(*c, item.path)), item.want) << item.path;
  // Successful bodies have a limit of their own.
  c->maxBodySize = 5000;
  // A body exactly at the success limit passes.
  EXPECT_EQ(get(*c, "/big").value().size(), 5000u);
  c->maxBodySize = 4999;
  // One byte over the success limit is refused even with status 200.
  EXPECT_EQ(messageOf(get(*c, "/big")), "registry request " + base + "/big failed with HTTP 200: registry response exceeded size limit");
  auto missing = get(*c, "/error");
  // The error keeps the status and the shown URL as fields, not only in its message.
  EXPECT_EQ(As<RegistryError>(missing.error())->StatusCode, 404);
  EXPECT_EQ(As<RegistryError>(missing.error())->URL, base + "/error");
}

TEST_F(ClientTest, OneTimePasswordChallenges) {
  std::string login = R"({"authUrl":")" + url("/auth") + R"(","doneUrl":")" + url("/done") + R"("})";
  // A 401 that both names a one-time password in WWW-Authenticate and offers a web login. The
  // one-time password must win.
  server->Get("/header", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=x, OTP required");
    res.set_content(login, "application/json");
  });
  // The challenge can come from the header, from the wording of the error, or from the code. All
  // three lead to OTPRequiredError.
  server->Get("/words", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error":"You must provide a One-Time Password"})", "application/json");
  });
  server->Get("/code", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"code":"eotp"})", "application/json");
  });
  server.Start();
  auto c = client();
  for (const char* path : {"/header", "/words", "/code"}) {
    auto result = get(*c, path, true);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_NE(As<OTPRequiredError>(result.error()), nullptr) << path;
    EXPECT_EQ(messageOf(result), "registry requires a one-time password");
  }
  // No challenge started a login poll.
  EXPECT_EQ(seen.hits("/done"), 0);
  // The one-time password header was still sent with the last request.
  EXPECT_EQ(seen.otps.back(), kOTP);
}

// A registry that asks for a web login until the session token arrives.
struct LoginRegistry {
  // Answers given to successive polls of the completion URL. Once they run out, the last answer
  // repeats.
  std::vector<std::pair<int, std::string>> polls;  // answers of the completion URL, in turn
  size_t next = 0;
  // When set, the registry challenges even a request carrying the session token.
  bool alwaysChallenge = false;
};

TEST_F(ClientTest, WebLoginOnReadRepeatsTheRequestWithTheSessionToken) {
  LoginRegistry login;
  // The first three answers leave the login pending and the fourth brings the session token, so
  // four polls are expected.
  login.polls = {{202, "{}"}, {404, R"({"status":"pending"})"}, {202, R"({"status":"denied"})"},
                 {200, R"({"token":")" + kSession + R"("})"}};
  auto challenge = [&](const httplib::Request& req, httplib::Response& res) {
    // The document is served only to a request carrying the session token.
    if (!login.alwaysChallenge && req.get_header_value("Authorization") == "Bearer " + kSession) {
      return res.set_content("document", "application/json");
    }
    res.status = 401;
    // The login URL carries kTokenB in its query. The printed line must hide it, while the browser
    // and QR code get the URL as it is.
    res.set_content(R"({"authUrl":")" + url("/auth?session=" + kTokenB) + R"(","doneUrl":")" + url("/done") + R"("})",
                    "application/json");
  };
  server->Get("/pkg", challenge);
  server->Put("/pkg", challenge);
  server->Get("/done", [&](const httplib::Request&, httplib::Response& res) {
    // The index is clamped, so polls after the list is exhausted keep getting its last answer.
    auto [status, body] = login.polls[std::min(login.next++, login.polls.size() - 1)];
    res.status = status;
    res.set_content(body, "application/json");
  });
  server.Start();

  // kTokenB is configured for an unused port, which makes it a known secret to redact without ever
  // sending it to this server.
  auto c = client("//127.0.0.1:1/:_authToken=" + kTokenB + "\n");
  StringWriter out;
  c->Output = &out;
  std::string opened, drawn;
  c->OpenBrowser = [&](const Context&, const std::string& u) { opened = u; return Ok(); };
  c->RenderQR = [&](Writer&, const std::string& u) { drawn = u; return Ok(); };

  EXPECT_EQ(c->GetPackage(ctx, "pkg").value(), "document");
  EXPECT_EQ(seen.hits("/done"), 4);
  // Only the instruction line is printed, and the token in its query is shown as [REDACTED].
  EXPECT_EQ(out.str(), "Authenticate at: " + url("/auth?session=[REDACTED]") + "\n");
  EXPECT_EQ(opened, url("/auth?session=" + kTokenB));
  EXPECT_EQ(drawn, opened);

  // The session token now serves that URL at once; a mutation after a
  // login asks for an explicit retry.
  login.next = 3;
  auto put = c->Publish(ctx, "pkg", "{}", "");
  EXPECT_EQ(put.value(), "document");
  // No new poll was made: the PUT to the same URL carried the session token saved by the earlier
  // read.
  EXPECT_EQ(seen.hits("/done"), 4);

  // A fresh client has no session token, so its PUT is challenged and goes through a login.
  auto fresh = client();
  login.next = 3;
  auto first = fresh->Publish(ctx, "pkg", "{}", kOTP);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(As<AuthenticationCompletedError>(first.error()), nullptr);
  // The login succeeded but the PUT was not replayed, and the caller is told to retry.
  EXPECT_EQ(messageOf(first), "registry web authentication completed; mutation requires an explicit retry");
  EXPECT_EQ(fresh->Publish(ctx, "pkg", "{}", kOTP).value(), "document");
  // The explicit retry carried the session token that the login saved.
  EXPECT_EQ(seen.auth.back().second, "Bearer " + kSession);

  // A second challenge on the repeated read is reported, not followed.
  login.alwaysChallenge = true;
  login.next = 3;
  // The repeated read is challenged again. Since it may not log in a second time, it reports the
  // 401.
  auto again = client()->GetPackage(ctx, "pkg");
  EXPECT_EQ(messageOf(again), "registry request " + url("/pkg") + " failed with HTTP 401: registry rejected the request");
  // The session token is never printed, not even by a second login.
  EXPECT_FALSE(out.str().find(kSession) != std::string::npos);
}

// Reads on several threads that all meet the login challenge send the user
// through one login at a time, each as it would alone.
TEST_F(ClientTest, ConcurrentReadsLogInOneAtATime) {
  std::atomic<int> polling{0}, peak{0};
  // Six distinct paths, /pkg0 to /pkg5, each challenged until it carries the session token.
  server->Get(R"(/pkg\d)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + kSession) return res.set_content("document", "text/plain");
    res.status = 401;
    res.set_content(R"({"authUrl":")" + url("/auth") + R"(","doneUrl":")" + url("/done") + R"("})", "application/json");
  });
  // Counts polls in flight at once. The sleep widens the window in which two overlapping logins
  // would be caught.
  server->Get("/done", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++polling;
    peak = std::max(peak.load(), now);
    std::this_thread::sleep_for(5ms);
    --polling;
    res.set_content(R"({"token":")" + kSession + R"("})", "application/json");
  });
  server.Start();
  auto c = client();
  StringWriter out;
  c->Output = &out;
  std::vector<std::thread> readers;
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i) {
    // Every reader runs on its own thread and stores either the document or the error text.
    readers.emplace_back([&, i] {
      auto doc = c->GetPackage(ctx, "pkg" + std::to_string(i));
      got[i] = doc.ok() ? *doc : messageOf(doc);
    });
  }
  for (std::thread& t : readers) t.join();
  for (const std::string& doc : got) EXPECT_EQ(doc, "document");
  // Polls never overlapped, so logins ran one at a time.
  EXPECT_EQ(peak.load(), 1);
  std::string prompts;
  // Session tokens are kept per URL. A reader that repeats its request after another's login is
  // therefore challenged again and logs in itself, giving six prompts.
  for (int i = 0; i < 6; ++i) prompts += "Authenticate at: " + url("/auth") + "\n";
  EXPECT_EQ(out.str(), prompts);
}

TEST_F(ClientTest, WebLoginPollOutcomes) {
  // The completion URL answers with whatever status and body the current case sets.
  int status = 0;
  std::string body;
  server->Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The completion URL carries kOTP in its query, so it must not show up in any message.
    res.set_content(R"({"authUrl":")" + url("/auth") + R"(","doneUrl":")" + url("/done?k=" + kOTP) + R"("})",
                    "application/json");
  });
  server->Get("/done", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  server->Get("/cut-done", [&](const httplib::Request&, httplib::Response& res) {
    // Declares 100 bytes but writes ten and then fails, so reading the poll's body breaks partway.
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"status\"", 10);
      return false;
    });
  });
  server->Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"authUrl":")" + url("/auth") + R"(","doneUrl":")" + url("/cut-done") + R"("})", "application/json");
  });
  // A login URL that is not HTTP must be rejected before anything is opened or polled.
  server->Get("/bad-login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"authUrl":"ftp://x/","doneUrl":")" + url("/done") + R"("})", "application/json");
  });
  // A relative completion URL is rejected too.
  server->Get("/bad-done", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"authUrl":")" + url("/auth") + R"(","doneUrl":"/relative"})", "application/json");
  });
  server.Start();
  auto c = client();
  struct {
    int status;
    std::string body, want;
  } cases[] = {
      {401, R"({"error":"nope"})", "registry web authentication was denied: nope"},
      {403, "", "registry web authentication was denied"},
      {400, R"({"status":"denied","message":"no for )" + kTokenA + R"("})", "registry web authentication was denied: no for [REDACTED]"},
      {500, R"({"error":"down"})", "registry request " + url("/done") + " failed with HTTP 500: down"},
  };
  for (const auto& item : cases) {
    status = item.status;
    body = item.body;
    auto result = get(*c, "/pkg", true);
    EXPECT_EQ(messageOf(result), item.want);
    // Statuses 401, 403 and 400 from the completion URL deny the login. A 500 instead surfaces as
    // an ordinary registry error.
    if (item.status != 500) {
      EXPECT_NE(As<AuthDeniedError>(result.error()), nullptr);
    }
  }
  auto cut = get(*c, "/cut", true);
  // A body that breaks during polling is named as authentication polling rather than GET.
  EXPECT_TRUE(messageOf(cut).starts_with("registry authentication polling " + url("/cut-done") + ": ")) << messageOf(cut);
  EXPECT_NE(As<TransportError>(cut.error()), nullptr);
  auto cutRead = get(*c, "/cut-done");
  // The same broken body read directly is reported under its method.
  EXPECT_TRUE(messageOf(cutRead).starts_with("registry GET " + url("/cut-done") + ": ")) << messageOf(cutRead);
  EXPECT_EQ(messageOf(get(*c, "/bad-login", true)), "registry returned an invalid web authentication URL");
  EXPECT_EQ(messageOf(get(*c, "/bad-done", true)), "registry returned an invalid web authentication completion URL");
}

TEST_F(ClientTest, CancellationStopsTransfersAndPolls) {
  // About 3 s of body, so only cancellation can end the request within the limit checked below.
  server->Get("/slow", trickle(300));
  serveEndlessLogin();
  server.Start();
  auto c = client();
  // A 30 s poll pause means the login case also ends only because it was cancelled.
  c->PollInterval = 30s;
  for (const char* path : {"/slow", "/pkg"}) {
    // Each path gets its own cancellable context, because a cancelled one cannot be reused.
    Context cancellable = Context::WithCancel(ctx);
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancellable.Cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = c->request(cancellable, *platform::ParseURL(url(path)),
                             {.method = "GET", .accept = "*/*", .allowWebLogin = true});
    auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(result.ok()) << path;
    // Both the transfer and the login wait report cancellation rather than some other failure.
    EXPECT_TRUE(Is(result.error(), Canceled())) << result.error().Message();
    // Cancellation after 200 ms must end the request well before the transfer or poll would end by
    // itself.
    EXPECT_LT(took, 2s) << path;
  }
}

// Requests over TLS from many threads share one driving thread and its
// connections; each still gets its own response, and cancelling one ends
// that one alone.
TEST_F(ClientTest, TLSRequestsFromManyThreadsEachGetTheirOwnAnswer) {
  tlsServer made;
  ASSERT_TRUE(made.server) << "openssl could not make test certificates";
  TestServer& tls = *made.server;
  const TestCertificates& certs = made.certs;
  tls->Get(R"(/doc/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.matches[1]);
    // /doc/n returns n times 4099 bytes of one letter, so each answer shows both its size and
    // whose it is.
    res.set_content(std::string(n * 4099, static_cast<char>('a' + n % 26)), "application/octet-stream");
  });
  std::atomic<bool> slowStarted{false};
  // About 30 s of body, which is long enough to still be running when the test cancels it.
  tls->Get("/slow", trickle(3000, &slowStarted));
  // The server keeps its connections for the whole test: one it closes
  // after a few requests can break under a request already on its way.
  tls->set_keep_alive_max_count(1000);
  tls.Start();
  auto c = client();
  c->HTTP = std::make_shared<platform::HTTPClient>(platform::HTTPOptions{.CAFile = certs.CA});

  Context cancellable = Context::WithCancel(ctx);
  // Starts as a success so the check below proves that the cancelled result replaced it.
  Result<std::string> slow = std::string();
  std::thread slowRequest([&] {
    slow = c->request(cancellable, *platform::ParseURL(tls.URL("/slow")), {.method = "GET", .accept = "*/*"});
  });
  constexpr int kThreads = 8;
  // Eight threads make three requests each, and every result has its own slot.
  std::vector<Result<std::string>> answers(kThreads * 3, std::string());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        int n = t * 3 + k;
        // Sizes go from 0 bytes for n of 0 up to 23 times 13 times 4099 bytes, which spans many
        // TLS records.
        answers[n] = c->request(ctx, *platform::ParseURL(tls.URL(Sprintf("/doc/%d", n * 13))), {.method = "GET", .accept = "*/*"});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads * 3; ++n) {
    ASSERT_TRUE(answers[n].ok()) << n << ": " << answers[n].error().Message();
    // The expected letter is 'a' plus (n times 13) modulo 26, the same rule the handler used.
    EXPECT_EQ(*answers[n], std::string(size_t(n) * 13 * 4099, static_cast<char>('a' + n * 13 % 26))) << n;
  }
  while (!slowStarted) std::this_thread::sleep_for(1ms);
  cancellable.Cancel();
  slowRequest.join();
  ASSERT_FALSE(slow.ok());
  // Only the cancelled request failed. All 24 others completed above.
  EXPECT_TRUE(Is(slow.error(), Canceled())) << slow.error().Message();
}

TEST_F(ClientTest, RetriesMetadataAndTarballsButNotPublication) {
  int flaky = 0;
  server->Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    // The first request gets a 503 with a zero Retry-After, so the retry follows at once.
    if (flaky++ == 0) {
      res.status = 503;
      res.set_header("Retry-After", "0");
      return;
    }
    res.set_content("{}", "application/json");
  });
  // Always 503, so the read is made three times: one attempt and two retries.
  server->Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"down"})", "application/json");
  });
  server->Put("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // A 404 is not worth repeating and is asked for once.
  server->Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server->Get("/t.tgz", [&](const httplib::Request&, httplib::Response& res) {
    // Even counts answer 429. After flaky is reset, the first download attempt gets 429 and the
    // second gets the tarball.
    if (flaky++ % 2 == 0) return void(res.status = 429);
    res.set_content("tarball", "application/octet-stream");
  });
  server.Start();
  auto c = client();
  EXPECT_EQ(c->GetPackage(ctx, "flaky").value(), "{}");
  EXPECT_EQ(seen.hits("/flaky"), 2);
  EXPECT_EQ(messageOf(c->GetPackage(ctx, "down")), "registry request " + url("/down") + " failed with HTTP 503: down");
  // Three hits: the first attempt and the two retries the default allows.
  EXPECT_EQ(seen.hits("/down"), 3);
  EXPECT_FALSE(c->GetPackage(ctx, "gone").ok());
  EXPECT_EQ(seen.hits("/gone"), 1);
  EXPECT_FALSE(c->Publish(ctx, "down", "{}", "").ok());
  // Hits count both methods on the path. The fourth hit is the single, unrepeated PUT.
  EXPECT_EQ(seen.hits("/down"), 4);
  flaky = 0;
  std::string sri = "sha512-" + platform::EncodeBase64(platform::SHA512("tarball"));
  EXPECT_EQ(c->Download(ctx, url("/t.tgz"), sri).value(), "tarball");
  EXPECT_EQ(seen.hits("/t.tgz"), 2);

  // A transport failure is repeated too, and reported unchanged at the end.
  auto refused = c->request(ctx, *platform::ParseURL("http://127.0.0.1:1/x"), {.method = "GET", .accept = "*/*"});
  ASSERT_FALSE(refused.ok());
  auto repeated = c->withRetries(ctx, [&](std::string*) {
    return c->request(ctx, *platform::ParseURL("http://127.0.0.1:1/x"), {.method = "GET", .accept = "*/*"});
  });
  // After all retries, the last transport error comes back with exactly the same message as a
  // single attempt.
  EXPECT_EQ(messageOf(repeated), messageOf(refused));
  EXPECT_TRUE(messageOf(refused).starts_with("registry GET http://127.0.0.1:1/x: ")) << messageOf(refused);
}

TEST_F(ClientTest, Operations) {
  std::string sri = "sha512-" + platform::EncodeBase64(platform::SHA512("tarball"));
  // Every GET echoes its target, so the tests can see which path and encoding the client used.
  server->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/login") {
      res.status = 401;
      // Anonymous reads may not log in, so this challenge must come back as a plain 401 error.
      res.set_content(R"({"authUrl":"http://127.0.0.1:1/a","doneUrl":"http://127.0.0.1:1/d"})", "application/json");
      return;
    }
    res.set_content(req.target, "text/plain");
  });
  server->Put(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + " " + req.body, "application/json");
  });
  server.Start();
  // Adds a scoped registry under /npm on the same server.
  auto c = client("@scope:registry=" + url("/npm") + "\n");

  EXPECT_EQ(c->GetPackage(ctx, "pkg").value(), "/pkg");
  // Metadata reads ask for the abbreviated media type, since FullMetadata is off.
  EXPECT_EQ(seen.accepts.back(), "application/vnd.npm.install-v1+json");
  EXPECT_EQ(seen.agents.back(), std::string("zelk/") + build::kVersion);
  EXPECT_EQ(seen.auth.back().second, "Bearer " + kTokenA);
  // A scoped name goes to its scope's registry, with the slash encoded as %2F.
  EXPECT_EQ(c->GetPackage(ctx, "@scope/pkg").value(), "/npm/@scope%2Fpkg");
  EXPECT_EQ(c->GetPackageAnonymous(ctx, "@scope/pkg").value(), "/npm/@scope%2Fpkg");
  // The anonymous read sent no Authorization at all.
  EXPECT_EQ(seen.auth.back().second, "");
  EXPECT_EQ(messageOf(c->GetPackageAnonymous(ctx, "login")),
            "registry request " + url("/login") + " failed with HTTP 401: registry rejected the request");
  // The PUT handler echoes the Content-Type and body it received, which proves both were sent.
  EXPECT_EQ(c->Publish(ctx, "pkg", R"({"a":1})", kOTP).value(), R"(application/json {"a":1})");
  EXPECT_EQ(seen.otps.back(), kOTP);
  EXPECT_EQ(seen.accepts.back(), "application/json");

  // None of the invalid inputs below may reach the server. The count of recorded requests must not
  // change.
  size_t before = seen.auth.size();
  EXPECT_EQ(messageOf(c->GetPackage(ctx, "Bad Name")).substr(0, 42), "invalid registry package name \"Bad Name\": ");
  EXPECT_FALSE(c->Publish(ctx, "../x", "{}", "").ok());
  EXPECT_EQ(messageOf(c->Download(ctx, "ftp://127.0.0.1/t.tgz", sri)), "invalid tarball URL");
  // A tarball URL with user information is rejected like one with the wrong scheme.
  EXPECT_EQ(messageOf(c->Download(ctx, "http://u:" + kTokenA + "@127.0.0.1/t.tgz", sri)), "invalid tarball URL");
  EXPECT_EQ(seen.auth.size(), before);

  // A scoped package's tarball lives under its scope registry, with the encoded name.
  EXPECT_EQ(c->TarballURL("@scope/pkg", "pkg-1.0.0.tgz"), url("/npm/@scope%2Fpkg/-/pkg-1.0.0.tgz"));
  EXPECT_EQ(c->TarballURL("pkg", "pkg-1.0.0.tgz"), url("/pkg/-/pkg-1.0.0.tgz"));
}

TEST_F(ClientTest, DownloadVerifiesIntegrityAndGuardsTokens) {
  server->Get("/t.tgz", [](const httplib::Request&, httplib::Response& res) { res.set_content("tarball", "application/octet-stream"); });
  server.Start();
  std::string good = "sha512-" + platform::EncodeBase64(platform::SHA512("tarball"));
  std::string bad = "sha512-" + platform::EncodeBase64(platform::SHA512("other"));
  auto c = client();
  std::vector<size_t> stated;  // the lengths the response announced
  // The response's stated length is reported once, and it is 7 for "tarball".
  EXPECT_EQ(c->Download(ctx, url("/t.tgz"), good, [&](size_t n) { stated.push_back(n); }).value(), "tarball");
  EXPECT_EQ(stated, std::vector<size_t>{7});
  EXPECT_EQ(seen.auth.back().second, "Bearer " + kTokenA);
  auto mismatch = c->Download(ctx, url("/t.tgz"), bad);
  // The integrity error names the algorithm of the digest that did not match.
  EXPECT_EQ(As<IntegrityError>(mismatch.error())->Algorithm, "sha512");

  // A token configured for this host is not sent over plain HTTP when the
  // configured registry there is HTTPS.
  std::string text = "registry=https://127.0.0.1:" + std::to_string(server.Port()) + "/\n//127.0.0.1:" +
                     std::to_string(server.Port()) + "/:_authToken=" + kTokenA + "\n";
  // NewClient builds its own transport from this configuration.
  auto secure = NewClient(*ParseConfig(text, [](std::string_view) { return std::nullopt; }));
  EXPECT_EQ(secure->Download(ctx, url("/t.tgz"), good).value(), "tarball");
  EXPECT_EQ(seen.auth.back().second, "");
}

// A transfer that moves no byte for the configured time ends and is
// repeated like a transport failure: a server that answers too late, one
// that stops in the middle of a body.
TEST_F(ClientTest, StalledTransfersEndAndAreRetried) {
  std::atomic<int> calls{0};
  server->Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    // Only the first request waits 2.5 s, which is longer than the 1 s stall time. The repeat
    // answers at once, so two calls are made.
    if (calls++ == 0) std::this_thread::sleep_for(2500ms);
    res.set_content("{}", "application/json");
  });
  server->Get("/stops.tgz", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // One byte is sent, then nothing for 2.5 s, so the body stalls partway.
      if (offset == 0) return sink.write("x", 1);
      std::this_thread::sleep_for(2500ms);
      return false;
    });
  });
  server.Start();
  auto c = client();
  c->Config.FetchTimeout = 1s;
  EXPECT_EQ(c->GetPackage(ctx, "late").value(), "{}");
  EXPECT_EQ(calls, 2);

  // A direct request is not repeated, so its stall comes back as StallError.
  auto stopped = c->request(ctx, *platform::ParseURL(url("/stops.tgz")), {.method = "GET", .accept = "*/*"});
  EXPECT_EQ(messageOf(stopped), "registry request " + url("/stops.tgz") + " stalled for 1 s");
  EXPECT_NE(As<StallError>(stopped.error()), nullptr);
}

// A transfer that keeps moving, but slower than the minimum speed over a
// whole stall time, ends and is repeated the same way; one that moves fast
// enough is left alone however long it takes.
TEST_F(ClientTest, CrawlingTransfersEndAndAreRetried) {
  std::atomic<int> crawls{0};
  // Sends total bytes, a few at a time with a pause before each.
  auto trickle = [](size_t total, size_t bytes, std::chrono::milliseconds pause) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [=](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(pause);
        return sink.write(std::string(bytes, 'x').data(), bytes);
      });
    };
  };
  // 12 bytes at one byte per 100 ms is about 10 B/s, which is under the 15 B/s floor.
  server->Get("/crawls.tgz", [&, slow = trickle(12, 1, 100ms)](const httplib::Request& req, httplib::Response& res) {
    ++crawls;
    slow(req, res);
  });
  // 20 bytes per 100 ms is about 200 B/s, so 300 bytes take about 1.5 s without ever falling below
  // the floor.
  server->Get("/steady.tgz", trickle(300, 20, 100ms));
  server.Start();
  auto c = client();
  c->Config.FetchTimeout = 1s;
  c->Config.MinimumSpeed = 15;
  c->RetryDelay = 1ms;

  auto crawled = c->request(ctx, *platform::ParseURL(url("/crawls.tgz")), {.method = "GET", .accept = "*/*"});
  EXPECT_EQ(messageOf(crawled), "registry request " + url("/crawls.tgz") + " was slower than 15 B/s for 1 s");
  EXPECT_NE(As<StallError>(crawled.error()), nullptr);
  // DownloadUnverified repeats the crawl twice more. Together with the direct request above, that
  // makes four crawls.
  auto retried = c->DownloadUnverified(ctx, url("/crawls.tgz"));
  EXPECT_EQ(messageOf(retried), "registry request " + url("/crawls.tgz") + " was slower than 15 B/s for 1 s");
  EXPECT_EQ(crawls, 4);

  EXPECT_EQ(c->request(ctx, *platform::ParseURL(url("/steady.tgz")), {.method = "GET", .accept = "*/*"}).value(),
            std::string(300, 'x'));
  // A minimum speed of zero turns the speed check off. The 12-byte crawl then completes, since no
  // single gap reaches the 1 s stall time.
  c->Config.MinimumSpeed = 0;
  EXPECT_EQ(c->request(ctx, *platform::ParseURL(url("/crawls.tgz")), {.method = "GET", .accept = "*/*"}).value(),
            std::string(12, 'x'));
}

// The bodies read at once share one budget: a body alone past it fails,
// and so does one that would pass it beside a body still being read; once
// that one is done, the same request succeeds.
TEST_F(ClientTest, BodiesShareOneMemoryBudget) {
  std::atomic<bool> release{false};
  server->Get("/held.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // 600 bytes are sent at once, and the body stays open until release is set.
      if (offset == 0) return sink.write(std::string(600, 'h').data(), 600);
      while (!release) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  server->Get("/small.tgz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(600, 's'), "application/octet-stream");
  });
  server->Get("/large.tgz", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // Three chunks of 500 bytes, 1500 bytes in all, which exceeds the 1000-byte budget by
      // itself.
      if (offset >= 1500) {
        sink.done();
        return true;
      }
      return sink.write(std::string(500, 'l').data(), 500);
    });
  });
  server.Start();
  auto c = client();
  // Every body read at once through this transport shares a budget of 1000 bytes.
  c->HTTP = std::make_shared<platform::HTTPClient>(platform::HTTPOptions{.BodyBudget = 1000});
  c->RetryDelay = 1ms;
  const std::string over = "response bodies read at once would take more than 1000 B";

  // 600 bytes alone fit within the budget.
  EXPECT_EQ(c->DownloadUnverified(ctx, url("/small.tgz")).value(), std::string(600, 's'));
  auto large = c->DownloadUnverified(ctx, url("/large.tgz"));
  EXPECT_EQ(messageOf(large), "registry GET " + url("/large.tgz") + ": " + over);

  std::optional<Result<std::string>> held;
  // The held download keeps 600 bytes of the budget in use until it is released.
  std::thread holder([&] { held = c->DownloadUnverified(ctx, url("/held.tgz")); });
  Result<std::string> beside = std::string();
  // Tries about every 10 ms for up to 500 times, until the small body fails because 600 plus 600
  // bytes is over 1000.
  for (int i = 0; i < 500 && beside.ok(); ++i) {
    beside = c->DownloadUnverified(ctx, url("/small.tgz"));
    if (beside.ok()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(messageOf(beside), "registry GET " + url("/small.tgz") + ": " + over);
  // Finishing the held body returns its share of the budget.
  release = true;
  holder.join();
  ASSERT_TRUE(held && held->ok());
  EXPECT_EQ(held->value(), std::string(600, 'h'));
  // With the held body done, the same small download fits again.
  EXPECT_EQ(c->DownloadUnverified(ctx, url("/small.tgz")).value(), std::string(600, 's'));
}

TEST_F(ClientTest, WebLoginIsBounded) {
  serveEndlessLogin();
  server.Start();
  auto c = client();
  // Polls every 10 ms against a 200 ms limit, so the timeout comes after several polls.
  c->PollInterval = 10ms;
  c->WebLoginTimeout = 200ms;
  auto result = get(*c, "/pkg", true);
  EXPECT_EQ(messageOf(result), "web login for " + url("/pkg") + " was not completed in time");
  EXPECT_NE(As<WebLoginTimeoutError>(result.error()), nullptr);
  // The completion URL was polled more than once before the timeout.
  EXPECT_GE(seen.hits("/done"), 2);
}

// A URL is redacted wherever it is printed: a registry may serve tarball
// URLs that carry a configured token.
TEST_F(ClientTest, SecretsInURLsAreRedacted) {
  server->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Start();
  auto c = client();
  std::string sri = "sha512-" + platform::EncodeBase64(platform::SHA512("tarball"));
  // kTokenA in the path of a tarball URL is replaced in the shown URL.
  auto missing = c->Download(ctx, url("/t/" + kTokenA + "/x.tgz"), sri);
  EXPECT_EQ(messageOf(missing),
            "registry request " + url("/t/[REDACTED]/x.tgz") + " failed with HTTP 404: registry rejected the request");
  // A token in the query disappears because the shown URL drops the query.
  auto refused = c->request(ctx, *platform::ParseURL("http://127.0.0.1:1/x?" + kTokenA), {.method = "GET", .accept = "*/*"});
  EXPECT_TRUE(messageOf(refused).starts_with("registry GET http://127.0.0.1:1/x: ")) << messageOf(refused);
  // A token in the path of an unreachable URL is redacted in the transport message as well.
  auto path = c->request(ctx, *platform::ParseURL("http://127.0.0.1:1/" + kTokenA), {.method = "GET", .accept = "*/*"});
  EXPECT_TRUE(messageOf(path).starts_with("registry GET http://127.0.0.1:1/[REDACTED]: ")) << messageOf(path);
}

// An anonymous client is made from the settings without the tokens: every
// other setting must come along, or it would behave unlike its parent.
TEST(WithoutCredentials, KeepsEverySettingButTheTokens) {
  // Two registries, each with its own token, so both credentials must go.
  auto config = ParseConfig("registry=https://r.test/\n@s:registry=https://s.test/npm/\n//r.test/:_authToken=abc\n"
                            "//s.test/npm/:_authToken=def\n",
                            [](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(config.ok()) << config.error().Message();
  StringWriter output;
  ClientOptions options;
  options.Config = *config;
  options.Config.FetchTimeout = 7s;
  options.Config.MinimumReleaseAge = std::chrono::minutes(90);
  options.HTTP = std::make_shared<platform::HTTPClient>();
  options.Output = &output;
  options.PollInterval = 3ms;
  options.WebLoginTimeout = 4ms;
  int opened = 0, drawn = 0;
  options.OpenBrowser = [&](const Context&, const std::string&) -> Status { ++opened; return Ok(); };
  options.RenderQR = [&](Writer&, const std::string&) -> Status { ++drawn; return Ok(); };
  options.RetryDelay = 5ms;
  options.FullMetadata = true;
  // Every field is set away from its default, so a field that WithoutCredentials lost would show
  // up below.
  options.maxBodySize = 42;

  ClientOptions anonymous = WithoutCredentials(options);
  EXPECT_TRUE(anonymous.Config.Credentials.empty());
  EXPECT_EQ(anonymous.Config.TokenFor(*platform::ParseURL("https://r.test/pkg")), "");
  EXPECT_EQ(anonymous.Config.TokenFor(*platform::ParseURL("https://s.test/npm/@s%2Fpkg")), "");
  // The caller's options still hold both credentials, because only the copy was cleared.
  EXPECT_EQ(options.Config.Credentials.size(), 2u);

  EXPECT_EQ(anonymous.Config.RegistryFor("pkg").String(), "https://r.test/");
  EXPECT_EQ(anonymous.Config.RegistryFor("@s/pkg").String(), "https://s.test/npm/");
  EXPECT_EQ(anonymous.Config.registrySet, options.Config.registrySet);
  EXPECT_EQ(anonymous.Config.FetchTimeout, 7s);
  EXPECT_EQ(anonymous.Config.MinimumReleaseAge, std::chrono::minutes(90));
  // The same transport object is shared, so connections are reused.
  EXPECT_EQ(anonymous.HTTP, options.HTTP);
  EXPECT_EQ(anonymous.Output, &output);
  EXPECT_EQ(anonymous.PollInterval, 3ms);
  EXPECT_EQ(anonymous.WebLoginTimeout, 4ms);
  ASSERT_TRUE(anonymous.OpenBrowser && anonymous.RenderQR);
  // The callbacks are still the caller's, as the counters prove.
  EXPECT_TRUE(anonymous.OpenBrowser(Context(), "").ok());
  EXPECT_TRUE(anonymous.RenderQR(output, "").ok());
  EXPECT_EQ(opened + drawn, 2);
  EXPECT_EQ(anonymous.RetryDelay, 5ms);
  EXPECT_TRUE(anonymous.FullMetadata);
  EXPECT_EQ(anonymous.maxBodySize, 42u);
}

TEST(Redaction, ReplacesLongerSecretsWhole) {
  // "abc" is contained in "xxabcxx", which tests the longest-first replacement.
  auto config = ParseConfig("//a.test/:_authToken=abc\n//b.test/:_authToken=xxabcxx\n", [](std::string_view) { return std::nullopt; });
  engineClient c(std::move(*config));
  c.saveExactToken(*platform::ParseURL("https://c.test/p"), "sess");
  // Replacing "abc" first would leave xx[REDACTED]xx. The extra texts, including a whole URL, are
  // replaced too.
  Error err = c.sanitizeError(NewError("failed xxabcxx abc sess 1234 https://h/?t=1"), {"1234", "https://h/?t=1"});
  EXPECT_EQ(err.Message(), "failed [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]");
  // The session token matches a host written in another case.
  EXPECT_EQ(c.tokenFor(*platform::ParseURL("https://C.TEST/p")), "sess");
  // The session token does not reach a longer path on the same host.
  EXPECT_EQ(c.tokenFor(*platform::ParseURL("https://c.test/p/x")), "");
  EXPECT_EQ(sanitizedURL(nullptr), "<unknown>");
  platform::URL full = *platform::ParseURL("https://u:p@h.test/a?b#c");
  // User information, query and fragment are all dropped.
  EXPECT_EQ(sanitizedURL(&full), "https://h.test/a");
}

}  // namespace
}  // namespace zelk::registry

namespace zelk::registry {
namespace {

// Documents are kept with their validators: a kept one is asked for again
// with If-None-Match and served from the cache on 304; preferred, it is
// used without a request; offline, nothing else is, and a missing one is
// named.
TEST_F(ClientTest, KeptDocumentsAreRevalidatedPreferredOrUsedOffline) {
  // Guards body and conditions, which the server thread and the test both use.
  std::mutex mu;
  std::string body = R"({"v":1})";
  std::vector<std::string> conditions;
  server->Get("/pkg", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The ETag is the body's length followed by its sixth character. For {"v":1} that is 7 and 1,
    // so the ETag is "71".
    std::string etag = "\"" + std::to_string(body.size()) + body.substr(5, 1) + "\"";
    conditions.push_back(req.get_header_value("If-None-Match"));
    res.set_header("ETag", etag);
    // A request with the current ETag gets 304 and no body.
    if (req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return;
    }
    res.set_content(body, "application/json");
  });
  server.Start();
  // One cache directory is shared by every client made below.
  auto cache = platform::TempDir::Make("", "zelk-documents-*");
  ASSERT_TRUE(cache.ok());
  // Each call makes a new client, so only the cache carries state between the calls.
  auto with = [&](DocumentUse use) {
    auto c = client();
    c->DocumentCache = cache->Path();
    c->Documents = use;
    return c;
  };
  EXPECT_EQ(with(DocumentUse::Revalidate)->GetPackage(ctx, "pkg").value(), R"({"v":1})");
  EXPECT_EQ(with(DocumentUse::Revalidate)->GetPackage(ctx, "pkg").value(), R"({"v":1})");
  // The first read asked unconditionally. The second sent "71", got a 304 and was served the kept
  // document.
  EXPECT_EQ(conditions, (std::vector<std::string>{"", "\"71\""}));
  {
    std::lock_guard lock(mu);
    // The new body would carry the ETag "72", so the kept "71" no longer matches.
    body = R"({"v":2})";
  }
  EXPECT_EQ(with(DocumentUse::PreferKept)->GetPackage(ctx, "pkg").value(), R"({"v":1})");
  EXPECT_EQ(with(DocumentUse::KeptOnly)->GetPackage(ctx, "pkg").value(), R"({"v":1})");
  // PreferKept and KeptOnly both used the kept document without a request.
  EXPECT_EQ(conditions.size(), 2u);
  // Revalidation sends "71", gets the new body and replaces what was kept.
  EXPECT_EQ(with(DocumentUse::Revalidate)->GetPackage(ctx, "pkg").value(), R"({"v":2})");
  EXPECT_EQ(with(DocumentUse::KeptOnly)->GetPackage(ctx, "pkg").value(), R"({"v":2})");
  EXPECT_EQ(messageOf(with(DocumentUse::KeptOnly)->GetPackage(ctx, "other")),
            "offline: the registry document of other is not in the cache");
  // The missing document was not asked for.
  EXPECT_EQ(seen.hits("/other"), 0);
  // The full document is kept apart from the abbreviated one.
  auto full = with(DocumentUse::KeptOnly);
  full->FullMetadata = true;
  // Full and abbreviated documents are kept apart, so no full document is found.
  EXPECT_FALSE(full->GetPackage(ctx, "pkg").ok());
  // A request without credentials never uses what one with them kept.
  EXPECT_EQ(with(DocumentUse::KeptOnly)->GetPackageAnonymous(ctx, "pkg").value(), R"({"v":2})");
  // The anonymous read went to the registry despite KeptOnly, which is why the conditions list
  // grew from three to four.
  EXPECT_EQ(conditions.size(), 4u);
}

}  // namespace
}  // namespace zelk::registry
