#include "dsp/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>

// The engine's polynomial exp2 and ladder gain against the library functions, over
// the ranges the voices use, in the units that matter: cents of pitch, percent of cutoff.
TEST (FastMath, Exp2IsWithinHundredthsOfACent)
{
    double worstCents = 0.0;
    for (double x = -12.0; x <= 8.0; x += 0.000731)
    {
        const double ref = std::exp2 (x);
        const double got = tav::fastExp2 ((float) x);
        worstCents = std::max (worstCents, std::abs (1200.0 * std::log2 (got / ref)));
    }
    RecordProperty ("worst_cents", std::to_string (worstCents));
    EXPECT_LT (worstCents, 0.01);
}

TEST (FastMath, LadderGainGivesTheCutoffWithinAFractionOfAPercent)
{
    const double pi = 3.14159265358979;
    double worstPercent = 0.0;
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (double fc = 16.0; fc <= 0.45 * rate; fc *= 1.001)
        {
            const double w = pi * fc / rate;
            const double G = tav::ladderGain ((float) w);
            // The cutoff this gain really gives: g = G / (1 - G) = tan (pi fc' / rate).
            const double fcReal = std::atan (G / (1.0 - G)) * rate / pi;
            worstPercent = std::max (worstPercent, 100.0 * std::abs (fcReal / fc - 1.0));
        }
    RecordProperty ("worst_percent", std::to_string (worstPercent));
    EXPECT_LT (worstPercent, 0.01);
}

// Four phases stepping by exact binary increments wrap exactly once per cycle and come
// back to where they started; the one-lane form steps as lane 0 does.
TEST (FastMath, PhaseStepWrapsOncePerCycle)
{
    using tav::dsp::Float4;
    Float4 p = Float4::set (0.0f, 0.25f, 0.5f, 0.75f);
    const Float4 inc = Float4::set (1.0f / 64.0f, 0.125f, 0.5f, 1.0f / 1024.0f);
    int wraps[4] = { 0, 0, 0, 0 };
    float scalar = 0.0f;
    for (int n = 0; n < 1024; ++n)
    {
        Float4 wrapped;
        p = tav::stepPhase (p, inc, wrapped);
        scalar = tav::stepPhase (scalar, 1.0f / 64.0f);
        const int bits = tav::dsp::bits (wrapped);
        for (int i = 0; i < 4; ++i)
            wraps[i] += (bits >> i) & 1;
        ASSERT_EQ (scalar, tav::dsp::first (p));
    }
    EXPECT_EQ (wraps[0], 16);
    EXPECT_EQ (wraps[1], 128);
    EXPECT_EQ (wraps[2], 512);
    EXPECT_EQ (wraps[3], 1);
    alignas (16) float end[4];
    p.store (end);
    EXPECT_EQ (end[0], 0.0f);
    EXPECT_EQ (end[1], 0.25f);
    EXPECT_EQ (end[2], 0.5f);
    EXPECT_EQ (end[3], 0.75f);
}

// A one-pole with a time constant of 100 samples reaches 1 - 1/e of a step after 100
// samples, and its four-lane form gives the same bits as the scalar one.
TEST (FastMath, OnePoleReachesOneMinusOneOverEAfterItsTimeConstant)
{
    const float coef = 1.0f - std::exp (-1.0f / 100.0f);
    float s = 0.0f;
    tav::dsp::Float4 v;
    for (int n = 0; n < 100; ++n)
    {
        tav::onePole (s, 1.0f, coef);
        tav::onePole (v, tav::dsp::Float4 (1.0f), tav::dsp::Float4 (coef));
    }
    EXPECT_NEAR (s, 1.0 - std::exp (-1.0), 1.0e-4);
    EXPECT_EQ (tav::dsp::first (v), s);
}

// The effects' polynomial sine and tanh against the library functions.
TEST (FastMath, SineAndTanhAreAccurateToFloatPrecision)
{
    double sineError = 0.0, tanhError = 0.0;
    for (int i = 0; i < 200000; ++i)
    {
        const float x = (float) i / 200000.0f;
        sineError = std::max (sineError, std::abs ((double) tav::fastSin2pi (x) - std::sin (2.0 * M_PI * x)));
        const float u = -12.0f + 24.0f * x;
        tanhError = std::max (tanhError, std::abs ((double) tav::fastTanh (u) - std::tanh ((double) u)));
    }
    EXPECT_LT (sineError, 5.0e-7);
    EXPECT_LT (tanhError, 5.0e-7);
    EXPECT_EQ (tav::fastTanh (0.0f), 0.0f);
    EXPECT_EQ (tav::fastTanh (-2.0f), -tav::fastTanh (2.0f));
}
