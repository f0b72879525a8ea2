/*
 * Tests errors and Result. Errorf keeps a %w argument as a cause that Is finds, Is and As search
 * every branch of a joined error, and Join drops empty handles. ZELK_TRY returns the first failure
 * from a function returning Result or Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/result.h"

namespace zelk {
namespace {

// A typed node for As to find by its type.
class codeError : public ErrorNode {
 public:
  explicit codeError(int code) : code(code) {}
  std::string Message() const override { return Sprintf("code %d", code); }
  int code;
};

TEST(Error, WrapKeepsMessageAndCause) {
  Error base = NewError("file missing");
  Error wrapped = Errorf("read %s: %w", "a.json", base);
  EXPECT_EQ(wrapped.Message(), "read a.json: file missing");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(base, wrapped));
  EXPECT_FALSE(Is(wrapped, NewError("file missing"))) << "identity, not text";
}

TEST(Error, IsAndAsWalkEveryBranchOfJoinedErrors) {
  Error sentinel = NewError("sentinel");
  Error typed = MakeError<codeError>(7);
  // The typed node sits two wraps deep in the second branch, so As must descend into causes of
  // causes.
  Error joined = Join(NewError("first"), Errorf("second: %w", Errorf("deeper: %w", typed)),
                      Errorf("third: %w", sentinel)).error();
  Error outer = Errorf("outer: %w", joined);
  EXPECT_TRUE(Is(outer, sentinel));
  ASSERT_NE(As<codeError>(outer), nullptr);
  EXPECT_EQ(As<codeError>(outer)->code, 7);
  // Each joined branch prints on its own line, and the outer prefix stands only before the first.
  EXPECT_EQ(outer.Message(), "outer: first\nsecond: deeper: code 7\nthird: sentinel");
}

TEST(Error, JoinDropsEmptyHandles) {
  EXPECT_TRUE(Join(Error(), Error()).ok());
  Error one = NewError("one");
  EXPECT_EQ(Join(Error(), one).error().Message(), "one");
}

TEST(Error, SeveralWrappedCausesAreAllRetrievable) {
  Error a = NewError("a");
  Error b = NewError("b");
  Error both = Errorf("%w and %w", a, b);
  EXPECT_EQ(both.Message(), "a and b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

Result<int> half(int v) {
  if (v % 2 != 0) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // ZELK_TRY yields the value on success and otherwise returns the error. quarter(6) gets 3 from
  // the first half, then fails on half(3) with "odd value 3".
  int h = ZELK_TRY(half(v));
  return ZELK_TRY(half(h));
}

Status checkEven(int v) {
  // Used as a statement, the value is discarded and only a failure propagates.
  ZELK_TRY(half(v));
  return Ok();
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(12), 3);
  Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd value 3");
  EXPECT_TRUE(checkEven(4).ok());
  EXPECT_EQ(checkEven(5).error().Message(), "odd value 5");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  // Moving the Result out lets value() hand over the move-only pointer.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace zelk
