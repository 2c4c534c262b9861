#include "engine/FastMath.h"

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
