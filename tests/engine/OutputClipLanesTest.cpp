// The output clip four samples at a time. The engine clips each call's output in groups of
// four and the last one to three samples one by one, so a render in calls of four samples
// goes through the four-lane clip only and one in calls of three through the one-sample clip
// only; everything before the clip is the same in both.
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
// A loud resonant chord driven well past full scale, so that the clip sees its linear
// middle, its knee and the range beyond +-3 where it holds at +-1.
std::vector<float> renderLoud (int callLength, int n)
{
    auto e = makeEngine();
    setParam (*e, "volume", 12.0f);
    setParam (*e, "reso", 0.6f);
    setParam (*e, "cutoff", 4000.0f);
    setParam (*e, "fenv", 0.5f);
    setParam (*e, "ed", 0.3f);
    setParam (*e, "es", 0.7f);
    setParam (*e, "sub", 0.8f);
    setParam (*e, "dmix", 0.0f);
    setParam (*e, "rmix", 0.0f);
    for (int note : { 36, 40, 43, 48, 52, 55, 60, 64 })
        e->noteOn (note, 1.0f);

    std::vector<float> out ((size_t) (2 * n));
    float l[4], r[4];
    for (int done = 0; done < n; done += callLength)
    {
        const int len = std::min (callLength, n - done);
        e->process (l, r, len);
        for (int i = 0; i < len; ++i)
        {
            out[2 * (size_t) (done + i)] = l[i];
            out[2 * (size_t) (done + i) + 1] = r[i];
        }
    }
    return out;
}
} // namespace

TEST (OutputClip, FourLanesAgreeWithOneSampleAndHoldTheLimits)
{
    const int n = 24000;
    const auto lanes = renderLoud (4, n);
    const auto single = renderLoud (3, n);

    int held = 0, knee = 0, middle = 0;
    for (size_t i = 0; i < lanes.size(); ++i)
    {
        ASSERT_EQ (lanes[i], single[i]) << "sample " << i / 2 << (i % 2 != 0 ? " right" : " left");
        const float a = std::abs (lanes[i]);
        ASSERT_LE (a, 1.0f) << "sample " << i / 2;
        held += a == 1.0f ? 1 : 0;
        knee += a > 0.8f && a < 1.0f ? 1 : 0;
        middle += a > 0.05f && a < 0.5f ? 1 : 0;
    }
    // Exactly full scale comes only from inputs at or beyond +-3 (and a sliver just inside,
    // where the curve is flat): the render must reach all three regions in plenty.
    EXPECT_GT (held, (int) lanes.size() / 20);
    EXPECT_GT (knee, (int) lanes.size() / 20);
    EXPECT_GT (middle, (int) lanes.size() / 20);
}
