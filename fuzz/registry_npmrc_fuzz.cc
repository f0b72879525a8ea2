// The .npmrc reader on arbitrary text: it gives a configuration or an
// error, never a crash; every registry it keeps is an absolute HTTP(S) URL
// ending with "/", every credential path begins and ends with "/", and a
// credential prints without its token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/config.h"

namespace {

void checkURL(const zelk::platform::URL& url) {
  if ((url.Scheme != "http" && url.Scheme != "https") || url.Hostname.empty() || url.HasUserInfo) std::abort();
  if (!url.RawPath.ends_with('/') || !url.Query.empty() || !url.Fragment.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "SET") return std::string("https://set.test/x");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  auto config = zelk::registry::ParseConfig(text, lookup);
  if (!config.ok()) {
    std::string message = config.error().Message();
    if (!message.starts_with(".npmrc line ") && !message.starts_with("read .npmrc: ")) std::abort();
    return 0;
  }
  if (config->Registry) checkURL(*config->Registry);
  for (const auto& [scope, url] : config->Scopes) {
    if (scope.size() < 2 || scope[0] != '@' || scope.find('/') != std::string::npos) std::abort();
    checkURL(url);
  }
  for (const auto& credential : config->Credentials) {
    if (!credential.Path.starts_with('/') || !credential.Path.ends_with('/') || credential.token().empty()) std::abort();
    if (credential.String() != "//" + credential.Host + credential.Path + ":_authToken=[REDACTED]") std::abort();
    if (config->Registry) (void)config->TokenFor(*config->Registry);
  }
  return 0;
}
