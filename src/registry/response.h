#pragma once

// What the client reads from an error or web-login response, and how it
// keeps secrets out of what it reports. Private to the module.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http.h"
#include "platform/url.h"

namespace zelk::registry {

// The JSON document a registry sends with an error status or from a
// web-login completion URL; absent members are empty.
struct registryResponse {
  std::string Code;
  std::string Error;
  std::string Reason;
  std::string Message;
  std::string AuthURL;
  std::string DoneURL;
  std::string LoginURL;
  std::string Token;
  std::string Status;

  // The first non-empty of Message, Reason, Error.
  const std::string& message() const;
};

// Never fails: a body that is not a JSON object leaves members empty.
registryResponse decodeRegistryResponse(std::string_view body);
bool isOTPChallenge(const platform::HTTPResponse& response, const registryResponse& document);
bool isRedirect(int status);
bool isHTTPURL(const platform::URL& url);
// The URL's host in lower case followed by its escaped path.
std::string sessionTargetKey(const platform::URL& url);
// Replaces every occurrence of each non-empty text, in list order.
std::string redact(std::string text, const std::vector<std::string>& secrets);
// The URL without user information, query and fragment; "<unknown>" for none.
std::string sanitizedURL(const platform::URL* url);

}  // namespace zelk::registry
