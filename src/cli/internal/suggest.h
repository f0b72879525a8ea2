#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::cli {

// The number of single-byte insertions, deletions, substitutions and
// swaps of neighbours that turn a into b.
size_t editDistance(std::string_view a, std::string_view b);

// The candidates nearest to word, at most two edits away and fewer than
// half the longer word's length, in the order given; none when word is
// one of them or nothing is that near.
std::vector<std::string> nearestWords(std::string_view word, const std::vector<std::string>& candidates);

// "did you mean "x"?" for the nearest candidate, or "" when none is near.
std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace zelk::cli
