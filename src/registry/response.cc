/*
 * Decodes the JSON body of a registry error or web-login response into fixed string fields, and
 * supplies small helpers for reporting registry exchanges. The helpers detect one-time-password
 * challenges, classify redirect statuses and plain HTTP(S) URLs, build per-host session keys and
 * mask secrets in text. They share one private ASCII-only lower-casing routine, so matching never
 * depends on the locale.
 */
#include "registry/response.h"

#include <algorithm>
#include <array>

#include "json/decode.h"
#include "json/parse.h"

namespace zelk::registry {

namespace {

// Only ASCII A to Z are folded. Every other byte, including UTF-8 sequences, passes through
// unchanged.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

// The priority is Message, then Reason, then Error. When all three are empty, it returns the empty
// Error. The reference stays valid only as long as the object does.
const std::string& registryResponse::message() const {
  if (!Message.empty()) return Message;
  if (!Reason.empty()) return Reason;
  return Error;
}

registryResponse decodeRegistryResponse(std::string_view body) {
  registryResponse out;
  auto document = json::Parse(body);
  // Text that does not parse yields a document with every field empty, never an error.
  if (!document.ok()) return out;
  // kFields and targets are parallel arrays, so the index MatchField returns selects the member.
  // Their orders must stay aligned. A member whose value is not a string is ignored. If a name
  // repeats among the members, the later value wins.
  static constexpr std::array<std::string_view, 9> kFields = {
      "code", "error", "reason", "message", "authUrl", "doneUrl", "loginUrl", "token", "status"};
  std::array<std::string*, 9> targets = {&out.Code,    &out.Error,    &out.Reason, &out.Message, &out.AuthURL,
                                         &out.DoneURL, &out.LoginURL, &out.Token,  &out.Status};
  for (const json::Member& member : document->Root().Members()) {
    int field = json::MatchField(kFields, member.name);
    if (field < 0 || !member.value.IsString()) continue;
    *targets[field] = std::string(member.value.String());
  }
  return out;
}

bool isOTPChallenge(const platform::HTTPResponse& response, const registryResponse& document) {
  // Any of three signs counts as a challenge, each compared case-insensitively: "otp" anywhere in
  // the WWW-Authenticate header, a code equal to "eotp", or an error text mentioning "one-time
  // pass".
  if (lowerCase(response.Header("www-authenticate")).find("otp") != std::string::npos) return true;
  if (lowerCase(document.Code) == "eotp") return true;
  return lowerCase(document.Error).find("one-time pass") != std::string::npos;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHTTPURL(const platform::URL& url) {
  return !url.Hostname.empty() && !url.HasUserInfo && (url.Scheme == "https" || url.Scheme == "http");
}

// For example, a host "Reg.Test" with path "/pkg" gives the key "reg.test/pkg". The path is not
// lower-cased.
std::string sessionTargetKey(const platform::URL& url) { return lowerCase(url.Host()) + url.RawPath; }

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMark = "[REDACTED]";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Each new search starts just past the inserted mark, so the mark is never searched again. For
    // example, with secret "tok", "a=tok;b=tok" becomes "a=[REDACTED];b=tok" after the first
    // replacement. The next search then starts at index 12 and finds the second "tok" at 15.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  }
  return text;
}

// A null pointer stands for a request with no known URL.
std::string sanitizedURL(const platform::URL* url) { return url ? url->Sanitized() : "<unknown>"; }

}  // namespace zelk::registry
