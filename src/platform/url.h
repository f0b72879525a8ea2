#pragma once

// URLs of the generic syntax (scheme://[userinfo@]host[:port]/path?query#fragment),
// parsed and resolved through curl's URL API.

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::platform {

struct URL {
  std::string Scheme;  // lower case
  std::string UserInfo;
  bool HasUserInfo = false;  // an "@" in the authority, even with nothing before it
  std::string Hostname;      // without port; IPv6 literals keep their brackets
  std::string Port;          // as written; empty when none is written
  std::string Path;          // decoded
  std::string RawPath;       // escaped, as sent on the wire
  std::string Query;         // without "?"
  std::string Fragment;      // without "#"

  // The host followed by ":" and the port when one is written.
  std::string Host() const;
  // The text form, with the escaped path.
  std::string String() const;
  // The text form without user information, query and fragment.
  std::string Sanitized() const;
  // Appends one path segment: the decoded path gets it as it is, the
  // escaped path gets it escaped as a single segment. One trailing "/" is
  // removed from both paths first.
  void AppendSegment(std::string_view segment);

  // Resolves a reference (absolute, scheme-relative, absolute-path,
  // relative-path or query-only) against this URL.
  Result<URL> Resolve(std::string_view reference) const;
};

// Parses an absolute URL: a scheme followed by "//" and an authority. Fails
// for relative references, malformed escapes and text curl does not accept.
Result<URL> ParseURL(std::string_view text);

// Escapes one path segment: ASCII letters and digits and - _ . ~ $ & + : = @
// stay; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string EscapePathSegment(std::string_view segment);

// url with any user name and password replaced by "***", for messages;
// the text need not parse.
std::string RedactUserInfo(std::string_view url);

// text with every occurrence of the user information of url replaced by
// "***".
std::string RedactUserInfoIn(std::string_view text, std::string_view url);

// A URL as messages show it: without user information, query and
// fragment, also when the text does not parse as a URL.
std::string ShownURL(std::string_view text);

}  // namespace zelk::platform
