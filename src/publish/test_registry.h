#pragma once

// A programmable registry for publication tests: it stores what is
// published, refuses a second upload of a version (409) and an upload whose
// attachment does not match its integrity, logs every request, and can be
// told to fail the k-th upload, to ask for a one-time password, to demand a
// web login, or to change its documents between two requests.

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "json/parse.h"
#include "platform/digest.h"
#include "registry/test_server.h"

namespace zelk::publish::testing {

class FakeRegistry {
 public:
  struct Request {
    std::string method, path, authorization, otp, body;
  };
  struct Version {
    std::string integrity, shasum;
  };
  struct Package {
    std::map<std::string, Version> versions;
    std::map<std::string, std::string> tags;
  };

  // Run before every upload is stored; returning true means the hook
  // answered it.
  std::function<bool(const httplib::Request&, httplib::Response&, int upload)> OnUpload;
  // Run before every metadata answer (to change the stored packages).
  std::function<void(const std::string& name, int get)> OnGet;
  // The password that uploads must carry; empty asks for none.
  std::string RequiredOTP;
  // How the password is asked for: "header", "code" or "text".
  std::string OTPForm = "header";
  // Token that uploads must carry as a bearer; empty accepts any.
  std::string RequiredToken;
  // Answer the first upload with a web login that hands out this token.
  std::string WebLoginToken;
  int WebLogins = 0;

  FakeRegistry() {
    server_->Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    server_->Put(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) { put(req, res); });
    server_.Start();
  }

  std::string URL() const { return server_.URL("/"); }
  std::vector<Request> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<Request> Uploads() {
    std::vector<Request> out;
    for (Request& r : Log()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
  void Store(const std::string& name, const std::string& version, Version dist, const std::string& tag = "") {
    std::lock_guard lock(mu_);
    packages_[name].versions[version] = std::move(dist);
    if (!tag.empty()) packages_[name].tags[tag] = version;
  }
  void SetTag(const std::string& name, const std::string& tag, const std::string& version) {
    std::lock_guard lock(mu_);
    packages_[name].tags[tag] = version;
  }
  bool Has(const std::string& name, const std::string& version) {
    std::lock_guard lock(mu_);
    return packages_.count(name) && packages_[name].versions.count(version);
  }
  std::map<std::string, Package> Packages() {
    std::lock_guard lock(mu_);
    return packages_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    log_.push_back(
        {req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("npm-otp"), req.body});
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.path == "/-/done") {
      res.set_content(R"({"token":")" + WebLoginToken + R"("})", "application/json");
      return;
    }
    std::string name = httplib::detail::decode_url(req.path.substr(1), false);
    if (OnGet) OnGet(name, ++gets_);
    std::lock_guard lock(mu_);
    auto it = packages_.find(name);
    if (it == packages_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"not found"})", "application/json");
      return;
    }
    std::string doc = R"({"name":")" + name + R"(","dist-tags":{)";
    bool first = true;
    for (const auto& [tag, version] : it->second.tags) {
      doc += (first ? "" : ",") + ("\"" + tag + "\":\"" + version + "\"");
      first = false;
    }
    doc += R"(},"versions":{)";
    first = true;
    for (const auto& [version, dist] : it->second.versions) {
      doc += (first ? "" : ",") + ("\"" + version + R"(":{"dist":{"integrity":")" + dist.integrity + R"(","shasum":")" +
                                   dist.shasum + R"("}})");
      first = false;
    }
    res.set_content(doc + "}}", "application/json");
  }

  void put(const httplib::Request& req, httplib::Response& res) {
    record(req);
    int upload = ++uploads_;
    if (!WebLoginToken.empty() && req.get_header_value("Authorization") != "Bearer " + WebLoginToken) {
      ++WebLogins;
      res.status = 401;
      res.set_content(
          R"({"authUrl":")" + server_.URL("/-/login") + R"(","doneUrl":")" + server_.URL("/-/done") + R"("})",
          "application/json");
      return;
    }
    if (!RequiredToken.empty() && req.get_header_value("Authorization") != "Bearer " + RequiredToken) {
      res.status = 401;
      res.set_content(R"({"error":"bad token"})", "application/json");
      return;
    }
    if (!RequiredOTP.empty() && req.get_header_value("npm-otp") != RequiredOTP) {
      res.status = 401;
      if (OTPForm == "header") {
        res.set_header("WWW-Authenticate", "OTP");
        res.set_content(R"({"error":"otp"})", "application/json");
      } else if (OTPForm == "code") {
        res.set_content(R"({"code":"EOTP"})", "application/json");
      } else {
        res.set_content(R"({"error":"You must provide a one-time pass."})", "application/json");
      }
      return;
    }
    if (OnUpload && OnUpload(req, res, upload)) return;
    auto doc = json::Parse(req.body);
    if (!doc.ok() || !doc->Root().IsObject()) {
      res.status = 400;
      return;
    }
    const json::Value& root = doc->Root();
    std::string name(root.Get("name")->String());
    const json::Member& version = root.Get("versions")->Members()[0];
    const json::Value* dist = version.value.Get("dist");
    std::string integrity(dist->Get("integrity")->String());
    std::string data(root.Get("_attachments")->Members()[0].value.Get("data")->String());
    auto bytes = platform::DecodeBase64(data);
    if (!bytes || "sha512-" + platform::EncodeBase64(platform::SHA512(*bytes)) != integrity) {
      res.status = 400;
      res.set_content(R"({"error":"integrity mismatch"})", "application/json");
      return;
    }
    std::lock_guard lock(mu_);
    Package& p = packages_[name];
    if (p.versions.count(std::string(version.name))) {
      res.status = 409;
      res.set_content(R"({"error":"cannot modify pre-existing version"})", "application/json");
      return;
    }
    p.versions[std::string(version.name)] = {integrity, std::string(dist->Get("shasum")->String())};
    for (const json::Member& t : root.Get("dist-tags")->Members()) p.tags[std::string(t.name)] = t.value.String();
    res.status = 201;
    res.set_content(R"({"ok":true})", "application/json");
  }

  registry::testing::TestServer server_;
  std::mutex mu_;
  std::vector<Request> log_;
  std::map<std::string, Package> packages_;
  int uploads_ = 0;
  int gets_ = 0;
};

}  // namespace zelk::publish::testing
