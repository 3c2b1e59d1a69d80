#include "errors/try.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/testing/matchers.hpp"

namespace {

using errors::Error;
using errors::Result;
using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;
using errors::testing::SucceededWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A library's own error type, converted by its to_error().
struct LayerError {
    std::string what;
    Error to_error() const { return Error("[layer] " + what); }
};

Result<std::unique_ptr<int>> make(bool ok) {
    if (!ok) return errors::fail("no value");
    return std::make_unique<int>(7);
}
Result<void> check(bool ok) {
    if (!ok) return errors::fail("check failed");
    return {};
}
tv::expected<int, LayerError> layer(bool ok) {
    if (!ok) return tv::unexpected(LayerError{"broken"});
    return 3;
}

Result<int> add_one(bool ok, int& calls) {
    auto p = TRY((++calls, make(ok)));
    return *p + 1;
}
Result<int> checked(bool ok) {
    TRY(check(ok));
    return 1;
}
Result<int> with_context(bool ok) {
    auto p = TRY(make(ok), "reading the value");
    return *p;
}
Result<int> across_layers(bool ok) { return TRY(layer(ok)) * 2; }
Result<int> across_layers_with_context(bool ok) { return TRY(layer(ok), "outer"); }
tv::expected<int, LayerError> same_type(bool ok) { return TRY(layer(ok)) + 1; }

TEST(Try, GivesTheValueOrReturnsTheFailure) {
    int calls = 0;
    EXPECT_THAT(add_one(true, calls), SucceededWith(8));
    EXPECT_THAT(add_one(false, calls), FailedWith("no value"));
    EXPECT_EQ(calls, 2);  // the expression is evaluated once per TRY
    EXPECT_THAT(checked(true), SucceededWith(1));
    EXPECT_THAT(checked(false), FailedWith("check failed"));
}

TEST(Try, ContextTextBecomesTheOutermost) {
    EXPECT_THAT(with_context(true), SucceededWith(7));
    EXPECT_THAT(with_context(false), FailedWith("reading the value: no value"));
    EXPECT_THAT(across_layers_with_context(false), FailedWith("outer: [layer] broken"));
}

TEST(Try, ConvertsOnceAtTheEdgeOfALayer) {
    EXPECT_THAT(across_layers(true), SucceededWith(6));
    const auto r = across_layers(false);
    ASSERT_THAT(r, Failed());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"[layer] broken"});
    const auto same = same_type(false);
    ASSERT_THAT(same, Failed());
    EXPECT_EQ(same.error().what, "broken");  // passed up unconverted
}

TEST(Matchers, MatchAndExplain) {
    const Result<int> ok = 5;
    const Result<int> bad = tv::unexpected(Error("inner").context("outer"));
    const tv::expected<int, LayerError> layer_bad = tv::unexpected(LayerError{"x"});

    EXPECT_THAT(ok, Succeeded());
    EXPECT_THAT(bad, Not(Succeeded()));
    EXPECT_THAT(bad, FailedWith("outer: inner"));
    EXPECT_THAT(bad, FailedWith(HasSubstr("inner")));
    EXPECT_THAT(bad, Not(FailedWith("inner")));
    EXPECT_THAT(ok, Not(FailedWith(HasSubstr(""))));
    EXPECT_THAT(layer_bad, FailedWith("[layer] x"));
    EXPECT_THAT(ok, SucceededWith(::testing::Gt(4)));
    EXPECT_THAT(ok, Not(SucceededWith(4)));
    EXPECT_THAT(bad, Not(SucceededWith(5)));

    // What a failed expectation tells the reader: the error's text, not the result's bytes.
    EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(FailedWith("a")),
              "failed with text that is equal to \"a\"");
    ::testing::StringMatchResultListener why;
    EXPECT_FALSE(::testing::ExplainMatchResult(Succeeded(), bad, &why));
    EXPECT_EQ(why.str(), "failed with \"outer: inner\"");
    EXPECT_EQ(::testing::PrintToString(bad), "error \"outer: inner\"");
    EXPECT_EQ(::testing::PrintToString(ok), "value 5");
}

}  // namespace
