/*
 * Checks the exact codes the HRESULT family macros build from their sub-codes, the FAILED and
 * SUCCEEDED tests, and the text HResultToText gives for one code.
 */
#include <gtest/gtest.h>

#include "Result.h"

TEST(Result, FamiliesAreBuiltFromTheirSubCodes)
{
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_ERRNO(0)), 0x80000008u);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_ERRNO(111)), 0x8007006Fu);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_PTHREAD(0x123)), 0x8081DA23u);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_SERVER(7)), 0x80820007u);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_STREQ(HResultToText(E_REQUEST_TIMEOUT), "request timed out");
}
