#pragma once
// GoogleTest matchers for results (tv::expected of any error type), for the tests only:
//
//     ASSERT_THAT(r, Succeeded());                      // on failure prints the error's text
//     EXPECT_THAT(r, SucceededWith(8));                 // and the value (or a matcher of it)
//     EXPECT_THAT(r, FailedWith("[MCS] decode error: not enough bytes"));  // the whole text
//     EXPECT_THAT(r, FailedWith(HasSubstr("not enough bytes")));           // or a matcher
//
// An error's text is its one-line form: errors::Error's one_line(), and for a type with
// `to_error()` (StackError) that Error's one_line(); otherwise its `text()` (json::ReadError),
// or its `message()` (std::error_code).

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "errors/error.hpp"

namespace errors::testing {

template <class E>
std::string error_text(const E& e) {
    if constexpr (requires { e.one_line(); }) return e.one_line();
    else if constexpr (requires { e.to_error(); }) return e.to_error().one_line();
    else if constexpr (requires { e.text(); }) return std::string(e.text());
    else return e.message();
}

MATCHER(Succeeded, negation ? "failed" : "succeeded") {
    if (arg.has_value()) return true;
    *result_listener << "failed with \"" << error_text(arg.error()) << "\"";
    return false;
}

MATCHER(Failed, negation ? "succeeded" : "failed") {
    if (arg.has_value()) {
        *result_listener << "succeeded";
        return false;
    }
    *result_listener << "failed with \"" << error_text(arg.error()) << "\"";
    return true;
}

// The value, when the result holds one, matches `value` (a value or a matcher of it).
MATCHER_P(SucceededWith, value,
          std::string(negation ? "did not succeed with a value that "
                               : "succeeded with a value that ") +
              ::testing::PrintToString(value)) {
    using T = typename std::remove_cvref_t<arg_type>::value_type;
    if (!arg.has_value()) {
        *result_listener << "failed with \"" << error_text(arg.error()) << "\"";
        return false;
    }
    return ::testing::ExplainMatchResult(::testing::MatcherCast<const T&>(value), *arg,
                                         result_listener);
}

// `text` is the whole one-line text, or a matcher of it.
MATCHER_P(FailedWith, text,
          std::string(negation ? "did not fail with text that " : "failed with text that ") +
              ::testing::DescribeMatcher<const std::string&>(text)) {
    if (arg.has_value()) {
        *result_listener << "succeeded";
        return false;
    }
    const std::string actual = error_text(arg.error());
    *result_listener << "failed with \"" << actual << "\"";
    return ::testing::Matcher<const std::string&>(::testing::MatcherCast<const std::string&>(text))
        .Matches(actual);
}

}  // namespace errors::testing

namespace tv {

// Prints a result in a failed expectation as "value <v>" or "error \"<text>\"".
template <class T, class E>
void PrintTo(const expected<T, E>& r, std::ostream* os) {
    if (!r.has_value()) {
        *os << "error \"" << ::errors::testing::error_text(r.error()) << "\"";
    } else if constexpr (std::is_void_v<T>) {
        *os << "value";
    } else {
        *os << "value " << ::testing::PrintToString(*r);
    }
}

}  // namespace tv

namespace errors {
// Lets gtest print an Error by its one-line form.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.one_line() << '"'; }
}  // namespace errors
