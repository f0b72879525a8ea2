#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelk::json {
namespace {

TEST(Parse, KeepsNumberText) {
  Result<Document> doc = Parse(std::string_view(R"({"a": 1.50e2})"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Root().Get("a")->Number(), "1.50e2");
}

}  // namespace
}  // namespace zelk::json
