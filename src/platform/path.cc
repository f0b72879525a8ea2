/*
 * Implements the lexical path functions: Clean rewrites a path in one left-to-right pass, and
 * Join, Abs and Dir end by cleaning their result, so they share Clean's form, with no doubled or
 * trailing separators and no "." elements. Rel cleans both inputs first and then walks them
 * element by element. Only Abs reaches outside the strings, through Getwd.
 */
#include "platform/path.h"

#include "base/format.h"
#include "platform/fs.h"

namespace zelk::platform {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // For a rooted path out starts as "/", and dotdot starts at 1 so that ".." can never remove the
  // root.
  if (rooted) out.push_back('/');
  // dotdot is the length of out below which ".." may not back up: past the
  // root, or past leading ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] is in range here: a "." at the very end of the path was already taken
      // by the branch before.
      r += 2;
      // Backing up cuts out back to the previous "/" or to dotdot, whichever comes first: "a/b"
      // becomes "a", "a" becomes "", and "/a" keeps its root as "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path that can't back up keeps the "..", and dotdot moves past it so that
        // further ".." elements stack ("a/../.." gives ".."). A rooted path simply drops it.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root's own "/" already separates the first element, so a rooted path adds "/" only
      // once out holds more than the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    // Only leading empty elements are skipped; a later one produces "//", which Clean folds away,
    // so {"a", "", "b"} gives "a/b".
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  // Returned without cleaning because Clean would turn the empty string into ".".
  if (!started) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string wd = ZELK_TRY(Getwd());
  return Join(wd, path);
}

Result<std::string> Rel(std::string_view base, std::string_view target) {
  const std::string b = Clean(base);
  const std::string t = Clean(target);
  if (b == t) return std::string(".");
  // A bare "." becomes an empty view so that it has no elements to match.
  std::string_view bv = b == "." ? std::string_view() : std::string_view(b);
  std::string_view tv = t == "." ? std::string_view() : std::string_view(t);
  auto cannot = [&]() { return Errorf("Rel: can't make %s relative to %s", target, base); };
  if (IsAbs(bv) != IsAbs(tv)) return cannot();
  // Skip the common leading elements.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bv.size() && bv[bi] != '/') ++bi;
    while (ti < tv.size() && tv[ti] != '/') ++ti;
    // Each pass compares the element ending at bi with the one ending at ti. A side that has run
    // out yields an empty element, which differs from any element still left on the other side.
    if (tv.substr(t0, ti - t0) != bv.substr(b0, bi - b0)) break;
    if (bi < bv.size()) ++bi;
    if (ti < tv.size()) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A base that still has to climb out of a ".." cannot be undone lexically.
  if (bv.substr(b0, bi - b0) == "..") return cannot();
  // The base is used up, so the rest of target is the answer: "/" and "/a/b" give "a/b".
  if (b0 == bv.size()) return std::string(tv.substr(t0));
  // One ".." for the base element at b0 and one more per later separator. For "a/b/c" against
  // "a/x/y", "b/c" is left, giving "../.." and then "../../x/y".
  std::string out = "..";
  for (size_t i = b0; i < bv.size(); ++i) {
    if (bv[i] == '/') out += "/..";
  }
  if (t0 != tv.size()) {
    out.push_back('/');
    out.append(tv.substr(t0));
  }
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/c" cleans to "/" rather than to ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace zelk::platform
