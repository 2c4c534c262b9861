#include "effects/ReverbLines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lines = stonefield::reverb::lines;
using tav::dsp::Float4;
using tav::dsp::Int4;

namespace
{
std::uint32_t bitsOf (float x)
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof (b));
    return b;
}

// One line's reads over a piece, as the reverb's staged pass lays them out.
struct Piece
{
    alignas (32) float now[72] = {};
    alignas (32) float phases[72] = {};
    alignas (32) float taps[72] = {};
};
} // namespace

// The eight-lane reads give the very bits of the four-lane ones and leave to the caller
// exactly the groups that cannot be read side by side: a slow sweep (side by side nearly
// everywhere), phases that jump about (reads apart), reads that reach across the line's
// wrap, and a piece whose last group of four has no partner.
TEST (ReverbLines, EightLanesReadWhatFourLanesRead)
{
    if (! lines::eightLanes())
        GTEST_SKIP() << "no eight-lane reads on this processor or with TAVIK_NO_AVX2 set";

    const int length = 1000;
    std::vector<float> line ((size_t) length);
    std::uint32_t seed = 12345;
    for (float& x : line)
    {
        seed = seed * 1664525u + 1013904223u;
        x = (float) (seed >> 8) / 8388608.0f - 1.0f;
    }

    struct Case
    {
        const char* name;
        int firstWrite, rounded;
        float centre, depth, phaseStart, phaseStep;
        bool jumpy;
        int fewestByEight, mostByEight; // groups of four the eight-lane reads take
    };
    const Case cases[] = {
        { "slow sweep", 400, 64, 120.5f, 13.0f, 0.1f, 0.0001f, false, 14, 16 },
        { "phases jumping", 400, 64, 120.5f, 13.0f, 0.0f, 0.0f, true, 0, 0 },
        { "across the wrap", 100, 64, 95.25f, 6.0f, 0.3f, 0.002f, false, 4, 14 },
        { "a last group of four", 700, 60, 250.0f, 2.0f, 0.6f, 0.0003f, false, 12, 14 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        Piece eight, four;
        for (int i = 0; i < c.rounded; ++i)
        {
            eight.now[i] = (float) ((c.firstWrite + i) % length);
            seed = seed * 1664525u + 1013904223u;
            eight.phases[i] = c.jumpy ? (float) (seed >> 8) / 16777216.0f : std::fmod (c.phaseStart + (float) i * c.phaseStep, 1.0f);
        }
        four = eight;

        const std::uint32_t left = lines::readLineInEights (line.data(), length, eight.now, eight.phases, c.centre, c.depth, eight.taps, c.rounded);
        int doneByEight = 0;
        for (int g = 0; g < c.rounded / 4; ++g)
        {
            const int i = 4 * g;
            const bool readByFour = lines::readSideBySide (line.data(), length, four.now + i, four.phases + i, Float4 (c.centre),
                Float4 (c.depth), Int4 (length), Int4::set (0, 1, 2, 3), four.taps + i);
            if ((left >> g) & 1u)
                continue;
            ++doneByEight;
            ASSERT_TRUE (readByFour) << "group " << g << " was read by eight lanes across samples apart or the wrap";
            for (int j = i; j < i + 4; ++j)
                ASSERT_EQ (bitsOf (eight.taps[j]), bitsOf (four.taps[j])) << "sample " << j;
        }
        EXPECT_EQ (left >> (c.rounded / 4), 0u) << "groups past the piece handed to the caller";
        if (c.rounded % 8 != 0)
        {
            EXPECT_TRUE ((left >> (c.rounded / 4 - 1)) & 1u) << "the unpaired last group is the caller's";
        }
        EXPECT_GE (doneByEight, c.fewestByEight);
        EXPECT_LE (doneByEight, c.mostByEight);
    }
}
