#include "effects/DelayLine.h"

#include <gtest/gtest.h>

TEST (DelayLine, WritesAdvanceAndWrap)
{
    tav::DelayLine line;
    line.reset (5);
    ASSERT_EQ (line.buffer.size(), 5u);
    for (int i = 0; i < 7; ++i)
        line.write ((float) (i + 1));
    EXPECT_EQ (line.writePos, 2u);
    const std::vector<float> expected { 6.0f, 7.0f, 3.0f, 4.0f, 5.0f };
    EXPECT_EQ (std::vector<float> (line.buffer.begin(), line.buffer.end()), expected);

    line.reset (3);
    EXPECT_EQ (line.writePos, 0u);
    EXPECT_EQ (std::vector<float> (line.buffer.begin(), line.buffer.end()), std::vector<float> (3, 0.0f));
}

TEST (DelayLine, CubicReadHitsSamplesAndFollowsALineAcrossTheWrap)
{
    tav::DelayLine line;
    line.reset (16);
    // A ramp that wraps: sample at index i holds 10 + ((i - 6) mod 16), so the values
    // rise by one per index everywhere except across the jump between 5 and 6.
    for (int i = 0; i < 16; ++i)
        line.buffer[(size_t) i] = 10.0f + (float) ((i - 6 + 16) % 16);

    struct Case
    {
        float position, expected;
    };
    const Case cases[] = {
        { 8.0f, 12.0f },    // whole positions give the stored sample exactly
        { 24.0f, 12.0f },   // taken modulo the length
        { -8.0f, 12.0f },   // negative positions too
        { 9.25f, 13.25f },  // the four-point read reproduces a straight line
        { -6.75f, 13.25f }, // -6.75 is 9.25 modulo 16
        { 15.0f, 19.0f },
        { 16.0f, 20.0f }, // index 0 after the wrap of the positions
        { 17.5f, 21.5f }, // between indices 1 and 2, neighbours 0 and 3 still on the ramp
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (tav::readCubic (line, c.position), c.expected) << "at " << c.position;
}
