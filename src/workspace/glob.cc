#include "workspace/glob.h"

#include "base/unicode.h"

namespace zelk::workspace {
namespace {

struct classRange {
  char32_t lo;
  char32_t hi;
};

// One element of a compiled segment.
struct token {
  enum kind { literal, anyOne, anyRun, charClass } kind;
  std::string_view bytes;  // literal: the encoded character
  bool negated = false;
  std::vector<classRange> ranges;

  bool matches(std::string_view ch, char32_t r) const {
    switch (kind) {
      case literal:
        return ch == bytes;
      case anyOne:
        return true;
      case charClass: {
        bool in = false;
        for (const classRange& range : ranges) {
          if (range.lo <= r && r <= range.hi) {
            in = true;
            break;
          }
        }
        return in != negated;
      }
      case anyRun:
        break;
    }
    return false;
  }
};

// Reads one possibly escaped character of a class at pos. Unescaped "-"
// and "]" cannot start a bound: a class written "[]" or "[-a]" is malformed.
bool classChar(std::string_view p, size_t& pos, char32_t& out) {
  if (pos >= p.size() || p[pos] == '-' || p[pos] == ']') return false;
  if (p[pos] == '\\') {
    pos++;
    if (pos >= p.size()) return false;
  }
  unicode::Decoded d = unicode::DecodeRune(p.substr(pos));
  out = d.rune;
  pos += static_cast<size_t>(d.size);
  return true;
}

bool compile(std::string_view p, std::vector<token>& out) {
  size_t pos = 0;
  while (pos < p.size()) {
    char c = p[pos];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (out.empty() || out.back().kind != token::anyRun) out.push_back({token::anyRun, {}, false, {}});
      pos++;
    } else if (c == '?') {
      out.push_back({token::anyOne, {}, false, {}});
      pos++;
    } else if (c == '[') {
      token t{token::charClass, {}, false, {}};
      pos++;
      if (pos < p.size() && p[pos] == '^') {
        t.negated = true;
        pos++;
      }
      while (true) {
        if (pos < p.size() && p[pos] == ']' && !t.ranges.empty()) {
          pos++;
          break;
        }
        classRange range{};
        if (!classChar(p, pos, range.lo)) return false;
        range.hi = range.lo;
        if (pos < p.size() && p[pos] == '-') {
          pos++;
          if (!classChar(p, pos, range.hi)) return false;
        }
        t.ranges.push_back(range);
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\') {
        pos++;
        if (pos >= p.size()) return false;
      }
      size_t size = static_cast<size_t>(unicode::DecodeRune(p.substr(pos)).size);
      out.push_back({token::literal, p.substr(pos, size), false, {}});
      pos += size;
    }
  }
  return true;
}

bool matchTokens(const std::vector<token>& tokens, std::string_view name) {
  // Classic single-star backtracking: on a mismatch, let the most recent
  // "*" swallow one more character and retry from there. Linear in the
  // name for each star position, so no input can make it explode.
  size_t t = 0, s = 0;
  size_t starToken = SIZE_MAX, starName = 0;
  while (s < name.size()) {
    if (t < tokens.size() && tokens[t].kind == token::anyRun) {
      starToken = t++;
      starName = s;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(name.substr(s));
    size_t size = static_cast<size_t>(d.size);
    if (t < tokens.size() && tokens[t].matches(name.substr(s, size), d.rune)) {
      t++;
      s += size;
      continue;
    }
    if (starToken == SIZE_MAX) return false;
    t = starToken + 1;
    starName += static_cast<size_t>(unicode::DecodeRune(name.substr(starName)).size);
    s = starName;
  }
  while (t < tokens.size() && tokens[t].kind == token::anyRun) t++;
  return t == tokens.size();
}

// Matches pattern[pi:] against path[si:]. failed remembers the positions
// already known not to match, so patterns with several "**" segments stay
// polynomial instead of trying every split again and again.
bool matchFrom(const std::vector<std::string_view>& pattern, size_t pi, const std::vector<std::string_view>& path,
               size_t si, std::vector<bool>& failed) {
  size_t key = pi * (path.size() + 1) + si;
  if (failed[key]) return false;
  bool matched = false;
  if (pi == pattern.size()) {
    matched = si == path.size();
  } else if (pattern[pi] == "**") {
    // Zero segments first, then one more segment at a time.
    for (size_t skip = si; skip <= path.size() && !matched; skip++) {
      matched = matchFrom(pattern, pi + 1, path, skip, failed);
    }
  } else if (si < path.size()) {
    Result<bool> one = MatchSegment(pattern[pi], path[si]);
    matched = one.ok() && *one && matchFrom(pattern, pi + 1, path, si + 1, failed);
  }
  if (!matched) failed[key] = true;
  return matched;
}

}  // namespace

Error SyntaxError() {
  static const Error err = NewError("syntax error in pattern");
  return err;
}

Status ValidateSegment(std::string_view pattern) {
  std::vector<token> tokens;
  if (!compile(pattern, tokens)) return SyntaxError();
  return Ok();
}

Result<bool> MatchSegment(std::string_view pattern, std::string_view name) {
  std::vector<token> tokens;
  if (!compile(pattern, tokens)) return SyntaxError();
  return matchTokens(tokens, name);
}

bool matchGlob(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  std::vector<bool> failed((pattern.size() + 1) * (path.size() + 1), false);
  return matchFrom(pattern, 0, path, 0, failed);
}

std::vector<std::string_view> splitSegments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace zelk::workspace
