/*
 * Checks Error's message chain. report() prints the top message, then "Caused by:" with a single
 * cause unnumbered or several causes numbered, and indents continuation lines to align with the
 * text. context() and rethrow_with_context both put a new outer message in front of the existing
 * chain.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(Error("top").report(), "top");
  EXPECT_EQ(Error(std::vector<std::string>{"top", "cause"}).report(), "top\n\nCaused by:\n    cause");
  EXPECT_EQ(Error({"top", "a", "b"}).report(), "top\n\nCaused by:\n    0: a\n    1: b");
  EXPECT_EQ(Error(std::vector<std::string>{"top", "line1\nline2"}).report(), "top\n\nCaused by:\n    line1\n    line2");
  // Continuation lines align under the cause text, past the four spaces and "0: ", so "b" is
  // indented by seven spaces.
  EXPECT_EQ(Error({"top", "a\nb", "c"}).report(), "top\n\nCaused by:\n    0: a\n       b\n    1: c");
}

TEST(ErrorReport, ContextWraps) {
  const Error e = Error("inner").context("outer");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_STREQ(e.what(), "outer");
  try {
    try {
      throw std::runtime_error("io");
    } catch (...) {
      rethrow_with_context("reading x");
    }
  } catch (const Error& got) {
    EXPECT_EQ(got.chain(), (std::vector<std::string>{"reading x", "io"}));
  }
}

}  // namespace
}  // namespace quorvanel
