/*
 * Checks that errors are matched by the identity of their sentinel, that this identity survives
 * formatting and wrapping, and that TRY carries errors out of nested calls. The small helpers
 * below exist to give TRY each mix of Result and Error return types.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace q9 {
namespace {

const Sentinel ErrA{"thing a failed"};
const Sentinel ErrTwin{"thing a failed"};  // same text, other identity

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(Is(none, ErrA));
}

TEST(Error, SentinelsCompareByIdentityNeverText) {
  Error a = ErrA;
  EXPECT_EQ(a.message(), "thing a failed");
  EXPECT_TRUE(Is(a, ErrA));
  EXPECT_FALSE(Is(a, ErrTwin));
  EXPECT_FALSE(Is(Error::New("thing a failed"), ErrA));
}

TEST(Error, ErrorfWrapsFirstErrorArgumentAndKeepsIdentity) {
  Error inner = Errorf("open '{}' ({})", "/x", Error(ErrA));
  EXPECT_EQ(inner.message(), "open '/x' (thing a failed)");
  // The chain is now two layers deep, and the sentinel must still be found through both.
  Error outer = Errorf("failed to prepare statement: '{}' ({})", "SELECT 1", inner);
  EXPECT_EQ(outer.message(), "failed to prepare statement: 'SELECT 1' (open '/x' (thing a failed))");
  EXPECT_TRUE(Is(outer, ErrA));
  EXPECT_FALSE(Is(Errorf("plain {}", 1), ErrA));
  Error wrapped = Wrap("context", outer);
  EXPECT_EQ(wrapped.message(), "context");
  EXPECT_TRUE(Is(wrapped, ErrA));
  EXPECT_EQ(fmt::format("{}", wrapped), "context");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value {}", v);
  return v / 2;
}

// TRY gives the value or returns the error from this function. Quarter(6) gets 3 from the first
// Half, and the second fails with "odd value 3".
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

// The halved value is dropped here, and a failure passes from a Result<int> into a plain Error.
Error CheckEven(int v) {
  TRY(Half(v));
  return {};
}

Error Chain(int v) {
  TRY(CheckEven(v));
  return ErrA;
}

TEST(Result, TryPassesErrorsUpAndValuesOn) {
  EXPECT_EQ(Quarter(8).value(), 2);
  Result<int> odd = Quarter(6);
  ASSERT_TRUE(odd.has_error());
  EXPECT_EQ(odd.error().message(), "odd value 3");
  EXPECT_EQ(CheckEven(3).message(), "odd value 3");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_TRUE(Is(Chain(4), ErrA));
  EXPECT_FALSE(Is(Chain(5), ErrA));
  Result<std::string> from_sentinel = ErrA;
  EXPECT_TRUE(Is(from_sentinel.error(), ErrA));
  EXPECT_EQ(from_sentinel.value_or("x"), "x");
}

}  // namespace
}  // namespace q9
