#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tav
{

// A ring buffer of floats. An effect writes one sample per processed sample at
// writePos and then advances writePos, wrapping at the buffer's length.
struct DelayLine
{
    std::vector<float> buffer;
    std::uint32_t writePos = 0;

    // Sizes the line and fills it with zeros; the only place a line allocates.
    void reset (int length)
    {
        buffer.assign ((size_t) length, 0.0f);
        writePos = 0;
    }

    void write (float x) noexcept
    {
        buffer[writePos] = x;
        if (++writePos == (std::uint32_t) buffer.size())
            writePos = 0;
    }
};

// The four-point Catmull-Rom step through y0 .. y3, the samples at i - 1 .. i + 2, at the
// fraction f past i: f = 0 gives y1 exactly. Written once for a float and for four reads
// at once (V a float or a lane type), so both give the same bits.
template <typename V>
inline V cubic (V y0, V y1, V y2, V y3, V f) noexcept
{
    // c2 = y0 - 2.5 y1 + 2 y2 - 0.5 y3, written as (y0 - y1) + c1 - c3 to save work.
    const V c1 = V (0.5f) * (y2 - y0);
    const V c3 = V (1.5f) * (y1 - y2) + V (0.5f) * (y3 - y0);
    const V c2 = y0 - y1 + c1 - c3;
    return y1 + f * (c1 + f * (c2 + f * c3));
}

// Four-point Catmull-Rom read at the fractional position p (which may be negative);
// f = 0 gives the sample at floor(p) exactly.
inline float readCubic (const DelayLine& line, float p) noexcept
{
    const int n = (int) line.buffer.size();
    const float fl = std::floor (p);
    int i = (int) fl % n;
    if (i < 0)
        i += n;

    const float* b = line.buffer.data();
    const int i2 = i + 1 == n ? 0 : i + 1;
    return cubic (b[i == 0 ? n - 1 : i - 1], b[i], b[i2], b[i2 + 1 == n ? 0 : i2 + 1], p - fl);
}

} // namespace tav
