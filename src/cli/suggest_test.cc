/*
 * Checks the edit distance on fixed pairs in both directions, and the nearest-word selection and
 * did-you-mean phrasing against a short list of command names.
 */
#include "cli/internal/suggest.h"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

TEST(Suggest, EditDistanceCountsSwapsAsOneEdit) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"", "", 0},        {"", "abc", 3},         {"install", "install", 0}, {"isntall", "install", 1},
      {"instal", "install", 1}, {"intsall", "install", 1}, {"nstlal", "install", 2}, {"ls", "rm", 2}, {"abc", "ca", 3},
  };
  // Each pair is checked both ways, so the distance must be symmetric. "abc" to "ca" is 3, not 2,
  // because a swapped pair is not edited again.
  for (const Case& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

TEST(Suggest, NearestWordsAreTwoEditsAwayAtMost) {
  const std::vector<std::string> commands = {"add", "install", "i", "ls", "list", "run", "update", "up"};
  struct Case {
    const char* word;
    std::vector<std::string> nearest;
  } cases[] = {
      {"instll", {"install"}},
      {"updaet", {"update"}},
      {"lst", {"ls", "list"}},  // equally near: both, in the order given
      {"install", {}},           // a known word needs no suggestion
      {"x", {}},                 // too short for any edit to be a likely slip
      {"ud", {}},
      {"deploy", {}},
  };
  // "ud" is one edit from "up", but 2*1 is not less than a length of 2, so nothing is suggested.
  for (const Case& c : cases) EXPECT_EQ(nearestWords(c.word, commands), c.nearest) << c.word;
  EXPECT_EQ(didYouMean("instll", commands), "did you mean \"install\"?");
  EXPECT_EQ(didYouMean("deploy", commands), "");
}

}  // namespace
}  // namespace zelk::cli
