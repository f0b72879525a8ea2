/*
 * Gives did-you-mean suggestions. editDistance computes the optimal-string-alignment distance
 * using three rolling rows. nearestWords keeps the candidates that tie at the smallest distance,
 * at most two edits away and not too far relative to their length, and didYouMean phrases the
 * first of them.
 */
#include "cli/internal/suggest.h"

#include <algorithm>

#include "base/format.h"

namespace zelk::cli {

size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the usual table.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // The first row is the distance from an empty prefix of a to each prefix of b.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // An adjacent swap counts as one edit, and it is taken from the row two steps back.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The rows rotate; the old "before" storage becomes current and is fully overwritten on the
    // next row. When a is empty, previous[b.size()] is simply b.size().
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string> nearestWords(std::string_view word, const std::vector<std::string>& candidates) {
  constexpr size_t kMost = 2;
  size_t best = kMost + 1;
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    size_t d = editDistance(word, c);
    // An exact match means the word is already known, so there is no suggestion at all, even if
    // other candidates were collected earlier.
    if (d == 0) return {};
    // Two edits are too many for a short word: "-x" is not near "-h".
    if (d > kMost || 2 * d >= std::max(word.size(), c.size())) continue;
    if (d < best) {
      best = d;
      out.clear();
    }
    // A duplicate candidate is added only once, and the input order is kept.
    if (d == best && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::string> near = nearestWords(word, candidates);
  return near.empty() ? std::string() : Sprintf("did you mean %q?", near.front());
}

}  // namespace zelk::cli
