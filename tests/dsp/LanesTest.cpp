/*
 * Checks the lane types Float4 and Int4 one operation at a time. Each result is stored to a plain
 * array, and the raw bits of every lane are compared with the expected float or integer. Comparing
 * bits makes -0.0 differ from 0.0, and it lets masks, whose true lanes are all ones, be checked as
 * integers. The cases cover arithmetic rounding, min and max with NaN, comparison masks and their
 * packed bits, bitwise selection, loads, stores and shuffles, integer wrap, shifts and
 * conversions, and the scoped denormal flushing mode.
 */
#include "dsp/Lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

// The lane type's operations, lane by lane, against plain float arithmetic. The same
// source is compiled once for the machine's vector unit and once with the plain-float
// backing, so both must give these results.
namespace
{
using tav::dsp::Float4;
using tav::dsp::Int4;

struct Lanes
{
    float f[4];
};

Lanes get (Float4 x)
{
    Lanes r;
    x.storeUnaligned (r.f);
    return r;
}

// Copies the float's bytes into an integer, so sign bits and mask lanes compare exactly; == on
// floats would call -0.0 and 0.0 equal.
std::int32_t bitsOf (float x)
{
    std::int32_t b;
    std::memcpy (&b, &x, 4);
    return b;
}

void expectSameBits (Float4 got, float e0, float e1, float e2, float e3, const char* what)
{
    const Lanes g = get (got);
    const float e[4] = { e0, e1, e2, e3 };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (bitsOf (g.f[i]), bitsOf (e[i])) << what << " lane " << i << ": " << g.f[i] << " vs " << e[i];
}

const float qnan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();
} // namespace

TEST (Lanes, ArithmeticMatchesFloatsLaneByLane)
{
    // The lanes hold a negative zero, a subnormal (3.0e-39 is below the smallest normal float) and
    // a large value. Its product 1.0e30 * 3.0e10 = 3.0e40 overflows to infinity, so these special
    // cases must match the scalar results too.
    const float a[4] = { 1.5f, -0.0f, 3.0e-39f, 1.0e30f };
    const float b[4] = { 0.1f, 0.0f, -7.25f, 3.0e10f };
    const Float4 x = Float4::loadUnaligned (a), y = Float4::loadUnaligned (b);
    expectSameBits (x + y, a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3], "+");
    expectSameBits (x - y, a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3], "-");
    expectSameBits (x * y, a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3], "*");
    expectSameBits (y / x, b[0] / a[0], b[1] / a[1], b[2] / a[2], b[3] / a[3], "/");
    // A product and a sum stay two roundings: 1 + 2^-12 squared, less 1 - 2^-11.
    const float e = 1.0f + 1.0f / 4096.0f;
    const float c = -(1.0f + 1.0f / 2048.0f);
    // Traced: the exact square is 1 + 2^-11 + 2^-24. 2^-24 is half a unit in the last place at 1,
    // so the tie rounds to even, giving 1 + 2^-11, and adding c yields exactly 0. A fused
    // multiply-add would keep 2^-24.
    expectSameBits (Float4 (e) * Float4 (e) + Float4 (c), 0.0f, 0.0f, 0.0f, 0.0f, "no fused multiply-add");
}

TEST (Lanes, MinMaxReturnTheSecondOperandUnlessTheFirstIsStrictlyBeyond)
{
    const Float4 x = Float4::set (1.0f, qnan, 2.0f, -0.0f);
    const Float4 y = Float4::set (2.0f, 5.0f, qnan, 0.0f);
    const Lanes lo = get (min (x, y)), hi = get (max (x, y));
    EXPECT_EQ (lo.f[0], 1.0f);
    EXPECT_EQ (lo.f[1], 5.0f);                   // NaN first: the second comes back
    EXPECT_TRUE (std::isnan (lo.f[2]));          // NaN second: NaN comes back
    // -0.0 and 0.0 compare equal, so the second operand's positive zero comes back, which only a
    // bit comparison can tell.
    EXPECT_EQ (bitsOf (lo.f[3]), bitsOf (0.0f)); // equal: the second
    EXPECT_EQ (hi.f[0], 2.0f);
    EXPECT_EQ (hi.f[1], 5.0f);
    EXPECT_TRUE (std::isnan (hi.f[2]));
    EXPECT_EQ (bitsOf (hi.f[3]), bitsOf (0.0f));
    // So clamp turns NaN into the lower bound, as the kernels rely on.
    expectSameBits (clamp (Float4::set (qnan, -9.0f, 9.0f, 0.5f), Float4 (-3.0f), Float4 (3.0f)), -3.0f, -3.0f, 3.0f, 0.5f,
        "clamp");
}

TEST (Lanes, ComparisonsGiveWholeLaneMasks)
{
    // Lane 0 is less, lane 1 equal, lane 2 NaN and lane 3 greater. NaN makes every ordered
    // comparison false and != true. Bit i of each expected pattern stands for lane i.
    const Float4 x = Float4::set (1.0f, 2.0f, qnan, -1.0f);
    const Float4 y = Float4::set (2.0f, 2.0f, 0.0f, -2.0f);
    struct Case
    {
        Float4 mask;
        int bits;
        const char* what;
    };
    const Case cases[] = {
        { x < y, 0b0001, "<" },
        { x <= y, 0b0011, "<=" },
        { x > y, 0b1000, ">" },
        { x >= y, 0b1010, ">=" },
        { x == y, 0b0010, "==" },
        { x != y, 0b1101, "!=" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (tav::dsp::bits (c.mask), c.bits) << c.what;
        const Lanes m = get (c.mask);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (bitsOf (m.f[i]), (c.bits >> i & 1) ? -1 : 0) << c.what << " lane " << i;
    }
    EXPECT_TRUE (any (x < y));
    EXPECT_FALSE (all (x < y));
    // Holds in every lane, NaN included, since NaN != NaN is true.
    EXPECT_TRUE (all ((x == x) | (x != x)));
    EXPECT_FALSE (any (Float4 (1.0f) < Float4 (0.0f)));
}

TEST (Lanes, BitOperationsSelectAndAbsolute)
{
    const Float4 mask = Float4::set (1.0f, 0.0f, 1.0f, 0.0f) > Float4 (0.5f);
    const Float4 a = Float4::set (1.0f, 2.0f, 3.0f, 4.0f), b = Float4::set (-1.0f, -2.0f, -3.0f, -4.0f);
    expectSameBits (select (mask, a, b), 1.0f, -2.0f, 3.0f, -4.0f, "select");
    expectSameBits (mask & a, 1.0f, 0.0f, 3.0f, 0.0f, "&");
    // andNot keeps the second operand where the mask is false and gives zero where it is true.
    expectSameBits (andNot (mask, a), 0.0f, 2.0f, 0.0f, 4.0f, "andNot");
    // -0.0 has only the sign bit set, so XOR flips each sign and OR sets it, leaving the magnitude
    // alone.
    expectSameBits (a ^ Float4 (-0.0f), -1.0f, -2.0f, -3.0f, -4.0f, "^");
    expectSameBits (b | Float4 (-0.0f), -1.0f, -2.0f, -3.0f, -4.0f, "|");
    // abs clears the sign bit, so -0.0 becomes 0.0 and the subnormal keeps its magnitude.
    expectSameBits (abs (Float4::set (-0.0f, -inf, 2.5f, -1.0e-40f)), 0.0f, inf, 2.5f, 1.0e-40f, "abs");

    const Int4 imask = Int4::set (1, 5, 1, 5) == Int4 (5);
    const Int4 chosen = select (imask, Int4 (7), Int4 (-7));
    EXPECT_EQ (tav::dsp::lane<0> (chosen), -7);
    EXPECT_EQ (tav::dsp::lane<1> (chosen), 7);
    EXPECT_EQ (tav::dsp::lane<3> (chosen), 7);
}

TEST (Lanes, LoadsStoresAndRearrangements)
{
    // Float4::load needs 16-byte alignment; the unaligned load reads the second half.
    alignas (16) float src[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    const Float4 a = Float4::load (src), b = Float4::loadUnaligned (src + 4);
    // Single and pair loads fill the remaining lanes with zero.
    expectSameBits (Float4::loadOne (src + 2), 3, 0, 0, 0, "loadOne");
    expectSameBits (Float4::loadTwo (src + 1), 2, 3, 0, 0, "loadTwo");
    // The first two indices pick lanes of the first operand and the last two lanes of the second:
    // a[2], a[3], b[0], b[1] gives 3, 4, 5, 6.
    expectSameBits (tav::dsp::shuffle<2, 3, 0, 1> (a, b), 3, 4, 5, 6, "shuffle");
    expectSameBits (tav::dsp::shuffle<1, 1, 1, 1> (a, a), 2, 2, 2, 2, "broadcast lane 1");
    expectSameBits (interleaveLow (a, b), 1, 5, 2, 6, "interleaveLow");
    expectSameBits (interleaveHigh (a, b), 3, 7, 4, 8, "interleaveHigh");
    expectSameBits (joinLow (a, b), 1, 2, 5, 6, "joinLow");
    expectSameBits (joinHigh (a, b), 3, 4, 7, 8, "joinHigh");
    EXPECT_EQ (first (b), 5.0f);
    EXPECT_EQ (tav::dsp::lane<2> (b), 7.0f);
    EXPECT_EQ (maxAcross (Float4::set (-1, 9, 3, 8)), 9.0f);

    float out[6] = { 0, 0, 0, 0, 0, 0 };
    b.storeOne (out);
    // storeHighTwo writes b's lanes 2 and 3 (7 and 8); storeLowTwo writes a's lanes 0 and 1.
    b.storeHighTwo (out + 1);
    a.storeLowTwo (out + 3);
    EXPECT_EQ (out[0], 5.0f);
    EXPECT_EQ (out[1], 7.0f);
    EXPECT_EQ (out[2], 8.0f);
    EXPECT_EQ (out[3], 1.0f);
    EXPECT_EQ (out[4], 2.0f);
    EXPECT_EQ (out[5], 0.0f); // nothing beyond the two written
    alignas (16) float back[4];
    (a * 2.0f).store (back);
    EXPECT_EQ (back[3], 8.0f);
}

TEST (Lanes, IntegersWrapShiftAndConvert)
{
    // 0x7fffffff is the largest int32, so adding 1 must wrap to the smallest.
    alignas (16) std::int32_t in[4] = { 1, -1, 0x7fffffff, -2 };
    const Int4 x = Int4::load (in);
    alignas (16) std::int32_t out[4];
    (x + Int4 (1)).store (out);
    EXPECT_EQ (out[2], (std::int32_t) 0x80000000u); // wraps
    (x - Int4 (3)).store (out);
    EXPECT_EQ (out[0], -2);
    // -1 is 0xffffffff; shifted right by 17 with zeros coming in, it leaves 15 ones, 0x7fff.
    tav::dsp::shiftRight<17> (x).store (out);
    EXPECT_EQ (out[1], 0x7fff); // logical: zeros come in
    tav::dsp::shiftLeft<13> (x).store (out);
    // -1 shifted left by 13 is -2^13 = -8192.
    EXPECT_EQ (out[1], -8192);
    ((x < Int4 (0)) & Int4 (4)).store (out);
    EXPECT_EQ (out[0], 0);
    EXPECT_EQ (out[1], 4);
    // Only lanes 0 and 2 are positive, so the packed mask is 0b0101 after the cast to float.
    EXPECT_EQ (tav::dsp::bits (asFloat (x > Int4 (0))), 0b0101);
    EXPECT_EQ (first (x ^ Int4 (3)), 2);

    alignas (16) std::uint32_t u[4] = { 0xffffffffu, 2u, 3u, 4u };
    // The unsigned words load as raw bits, so 0xffffffff reads back as -1.
    EXPECT_EQ (first (Int4::load (u)), -1);

    // Truncation toward zero and exact integer conversion.
    const Int4 t = truncate (Float4::set (2.99f, -2.99f, -0.5f, 1.0e9f));
    t.store (out);
    EXPECT_EQ (out[0], 2);
    EXPECT_EQ (out[1], -2);
    EXPECT_EQ (out[2], 0);
    EXPECT_EQ (out[3], 1000000000);
    // 16777217 = 2^24 + 1 has no float. It lies halfway between 16777216 and 16777218 and rounds
    // to the even one, 16777216.
    expectSameBits (toFloat (Int4::set (-3, 16777217, 0, 7)), -3.0f, 16777216.0f, 0.0f, 7.0f, "toFloat");
    // Bit casts keep every bit.
    expectSameBits (asFloat (asInt (Float4 (-0.0f))), -0.0f, -0.0f, -0.0f, -0.0f, "bit casts");
    EXPECT_EQ (first (asInt (Float4 (1.0f))), 0x3f800000);
}

TEST (Lanes, FlushDenormalsFlushesOnlyWhileItLives)
{
    // volatile keeps the product from being folded at compile time, so it runs under the current
    // mode; 1.0e-38 * 0.01 = 1.0e-40 is subnormal and nonzero by default.
    volatile float tiny = 1.0e-38f;
    const float before = tiny * 0.01f;
    EXPECT_GT (before, 0.0f);
    {
        tav::dsp::ScopedFlushDenormals flush;
        const float during = first (Float4 (tiny) * Float4 (0.01f));
#if TAVIK_LANES_PLAIN
        (void) during; // the plain backing has no control word to set
#else
        EXPECT_EQ (during, 0.0f);
#endif
    }
    // Leaving the scope restores the previous mode, so the scalar product equals the one before.
    EXPECT_EQ (tiny * 0.01f, before);
}
