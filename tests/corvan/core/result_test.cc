/*
 * Checks the error codes, the error type and the result type that carry failures as values rather
 * than as exceptions. An ErrorCode wraps an optional string, a CorvanError pairs a code with a
 * message, and a Result holds a value together with an optional error. The tests build on each
 * other in that order, so a broken code comparison also shows up in the error and result tests. No
 * state is shared between them.
 */
#include "corvan/core/result.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace corvan::core {
namespace {

TEST(ErrorCodeTest, ConstantsInOrderWithTheirStrings) {
  // Entry i here belongs to entry i of the strings below, so a new constant has to go into both
  // lists at the same position.
  const std::vector<const ErrorCode*> codes = {
      &ErrorCode::Unauthorized,     &ErrorCode::Forbidden,    &ErrorCode::Unsupported,
      &ErrorCode::InvalidParams,    &ErrorCode::NotFound,     &ErrorCode::Internal,
      &ErrorCode::Timeout,          &ErrorCode::NodeOffline,  &ErrorCode::NodePending,
      &ErrorCode::NodeDisabled,     &ErrorCode::NameConflict, &ErrorCode::JoinTokenInvalid,
      &ErrorCode::JoinTokenExpired, &ErrorCode::ProofInvalid, &ErrorCode::FrameTooLarge};
  const std::vector<std::string> strings = {"corvan_unauthorized",
                                            "corvan_forbidden",
                                            "corvan_unsupported",
                                            "corvan_invalid_params",
                                            "corvan_not_found",
                                            "corvan_internal",
                                            "corvan_timeout",
                                            "corvan_node_offline",
                                            "corvan_node_pending",
                                            "corvan_node_disabled",
                                            "corvan_name_conflict",
                                            "corvan_join_token_invalid",
                                            "corvan_join_token_expired",
                                            "corvan_proof_invalid",
                                            "corvan_frame_too_large"};
  // Stops the test on a length mismatch, because the loop would otherwise index past the end of
  // the shorter list.
  ASSERT_EQ(codes.size(), strings.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i]->ToString(), strings[i]);
  }
}

TEST(ErrorCodeTest, AnyStringIsACodeComparedOrdinally) {
  EXPECT_EQ(ErrorCode(std::string("corvan_timeout")), ErrorCode::Timeout);
  EXPECT_NE(ErrorCode(std::string("Corvan_Timeout")), ErrorCode::Timeout);
  const ErrorCode other(std::string("agent_specific"));
  EXPECT_EQ(other.ToString(), "agent_specific");
  // Having no string is a state of its own: the default code differs from one built from an empty
  // string, although its text form is empty too.
  EXPECT_NE(ErrorCode(), ErrorCode(std::string()));
  EXPECT_EQ(ErrorCode().ToString(), "");
}

TEST(ErrorCodeTest, HashIsZeroWithoutStringAndEqualForEqualCodes) {
  EXPECT_EQ(std::hash<ErrorCode>{}(ErrorCode()), 0u);
  EXPECT_EQ(std::hash<ErrorCode>{}(ErrorCode("corvan_timeout")),
            std::hash<ErrorCode>{}(ErrorCode::Timeout));
  // The two entries are built differently but compare equal, so the set keeps one. That needs
  // equal hashes as well as equality.
  std::unordered_set<ErrorCode> set = {ErrorCode::Timeout, ErrorCode("corvan_timeout")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(CorvanErrorTest, TextFormAndEquality) {
  const CorvanError error{ErrorCode::Internal, "internal error"};
  EXPECT_EQ(error.ToString(), "corvan_internal: internal error");
  EXPECT_EQ(error, (CorvanError{ErrorCode("corvan_internal"), "internal error"}));
  // Differs from the error above only in the case of one letter of the message; the next check
  // differs only in the code.
  EXPECT_NE(error, (CorvanError{ErrorCode::Internal, "Internal error"}));
  EXPECT_NE(error, (CorvanError{ErrorCode::Timeout, "internal error"}));
}

TEST(ResultTest, FailHoldsDefaultValueAndError) {
  const auto failed = Result<std::string>::Fail(ErrorCode::Timeout, "x timed out");
  EXPECT_FALSE(failed.IsOk());
  EXPECT_EQ(failed.value, "");
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(*failed.error, (CorvanError{ErrorCode::Timeout, "x timed out"}));

  const auto failed_int = Result<int>::Fail(ErrorCode::Internal, "m");
  EXPECT_EQ(failed_int.value, 0);
}

TEST(ResultTest, OkHoldsNoErrorWhateverTheValue) {
  // 0 is also the value a failed Result<int> holds, so success must be read from the error and not
  // from the value.
  for (const int value : {0, 7}) {
    const auto ok = Result<int>::Ok(value);
    EXPECT_TRUE(ok.IsOk());
    EXPECT_FALSE(ok.error.has_value());
    EXPECT_EQ(ok.value, value);
  }
  EXPECT_TRUE(Result<void>::Ok().IsOk());
  const auto failed = Result<void>::Fail(ErrorCode::Unsupported, "unknown method x");
  EXPECT_FALSE(failed.IsOk());
  EXPECT_EQ(failed.error->ToString(), "corvan_unsupported: unknown method x");
}

}  // namespace
}  // namespace corvan::core
