// The rounded-operation intrinsics under fast-math optimisation, where the compiler may
// reassociate float expressions: device code relies on __fadd_rn and its kin to keep
// compensated sums intact whatever the build flags, so this file turns the setting on.
#pragma GCC optimize("fast-math")

#include <hostcuda/intrinsics.h>

#include <gtest/gtest.h>

namespace {

float opaque(float value) {
    volatile float stored = value;
    return stored;
}

// The rounding error of s + y (Fast2Sum, |s| >= |y|).
float rounding_error_plain(float s, float y) {
    const float t = s + y;
    return (t - s) - y;
}
float rounding_error_intrinsics(float s, float y) {
    const float t = __fadd_rn(s, y);
    return __fsub_rn(__fsub_rn(t, s), y);
}

TEST(IntrinsicsFastMath, CompensatedSumSurvivesReassociation) {
    const float s = opaque(1.0f), y = opaque(0x1p-30f);
    if (rounding_error_plain(s, y) != 0.0f)
        GTEST_SKIP() << "this build does not reassociate plain float code; nothing to show";
    // 1 + 2^-30 rounds to 1; the error term is -2^-30 exactly.
    EXPECT_EQ(rounding_error_intrinsics(s, y), -0x1p-30f);

    // Kahan summation of 1 followed by many terms each below half an ulp of 1.
    float sum = opaque(1.0f), compensation = 0.0f;
    const float term = opaque(0x1p-25f);
    for (int i = 0; i < 1024; ++i) {
        const float corrected = __fsub_rn(term, compensation);
        const float next = __fadd_rn(sum, corrected);
        compensation = __fsub_rn(__fsub_rn(next, sum), corrected);
        sum = next;
    }
    EXPECT_EQ(sum, 1.0f + 1024 * 0x1p-25f);
}

}  // namespace
