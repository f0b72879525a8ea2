#include "lockfile/url.h"

#include <curl/curl.h>

#include <memory>

namespace zelk::lockfile::detail {

namespace {

struct urlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// One component, or nothing when the URL has none.
std::optional<std::string> component(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// curl repairs sloppy input such as "http:/host" or "http:///host" into a
// URL with a host, which the downloader would then fetch. A recorded URL
// must say what it means, so the scheme has to be followed by "//" and an
// authority that does not start with another "/".
bool hasAuthority(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return false;
  }
  std::string_view rest = text.substr(colon + 1);
  return rest.starts_with("//") && !rest.starts_with("///");
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// curl also passes "%" signs that start no escape, such as "a%zz.tgz";
// such a text is no URL. The query is judged by its own rule (it must be
// empty), so only the parts before it and the fragment are checked here.
bool wellFormedEscapes(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : text.substr(hash + 1);
  for (std::string_view part : {before.substr(0, before.find('?')), fragment}) {
    for (size_t i = part.find('%'); i != std::string_view::npos; i = part.find('%', i + 1)) {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<urlParts> parseURL(std::string_view text) {
  // curl reads a C string: an embedded NUL would silently cut the URL.
  if (text.find('\0') != std::string_view::npos || !hasAuthority(text) || !wellFormedEscapes(text)) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, urlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  urlParts parts;
  parts.Scheme = component(handle.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : parts.Scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  parts.Host = component(handle.get(), CURLUPART_HOST).value_or("");
  parts.Query = component(handle.get(), CURLUPART_QUERY).value_or("");
  parts.Fragment = component(handle.get(), CURLUPART_FRAGMENT).value_or("");
  parts.HasUserInfo = component(handle.get(), CURLUPART_USER).has_value() ||
                      component(handle.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

}  // namespace zelk::lockfile::detail
