#include "registry/errors.h"

#include "base/format.h"
#include "base/text.h"

namespace zelk::registry {

std::string TransportError::Message() const {
  return Sprintf("registry %s %s: %v", Operation, URL, Err.Message());
}

std::string StallError::Message() const {
  if (Speed > 0) return Sprintf("registry request %s was slower than %s/s for %d s", URL, FormatBytes(Speed), Seconds);
  return Sprintf("registry request %s stalled for %d s", URL, Seconds);
}

std::string WebLoginTimeoutError::Message() const {
  return Sprintf("web login for %s was not completed in time", URL);
}

std::string RegistryError::Message() const {
  std::string detail = Text.empty() ? std::string("registry rejected the request") : Text;
  if (!Code.empty()) detail = Code + ": " + detail;
  return Sprintf("registry request %s failed with HTTP %d: %s", URL, StatusCode, detail);
}

bool IsNotFound(const Error& err) {
  const auto* answer = As<RegistryError>(err);
  return answer != nullptr && answer->StatusCode == 404;
}

std::string OTPRequiredError::Message() const { return "registry requires a one-time password"; }

std::string AuthenticationCompletedError::Message() const {
  return "registry web authentication completed; mutation requires an explicit retry";
}

std::string AuthDeniedError::Message() const {
  if (Text.empty()) return "registry web authentication was denied";
  return "registry web authentication was denied: " + Text;
}

std::string IntegrityError::Message() const {
  return Sprintf("downloaded package failed %s integrity verification", Algorithm);
}

}  // namespace zelk::registry
