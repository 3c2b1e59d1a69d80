#include "status_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, KnownAndUnknownCodes) {
    EXPECT_EQ(bridge::status_text(404), "404 Not Found");
    EXPECT_EQ(bridge::status_text(203), "203 Non Authoritative Information");
    EXPECT_EQ(bridge::status_text(418), "418 I'm a teapot");
    EXPECT_EQ(bridge::status_text(300), "300 Multiple Choices");
    EXPECT_EQ(bridge::status_text(306), "306 <unknown status code>");
    EXPECT_EQ(bridge::status_text(599), "599 <unknown status code>");
}

}  // namespace
