#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace tav
{

// Whole pages from the system (EffectLines.cpp); throws std::bad_alloc when there are none.
// Under AddressSanitizer they come from its heap instead, zeroed, so that it still finds
// a read or write outside a line; their pages are then written at once.
void* mapLinePages (std::size_t bytes);
void unmapLinePages (void* p, std::size_t bytes) noexcept;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool linePagesFromSystem = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool linePagesFromSystem = false;
#else
constexpr bool linePagesFromSystem = true;
#endif
#else
constexpr bool linePagesFromSystem = true;
#endif

// Whole pages from the system for a line: they read as zeros, and a page takes memory
// only once something is written to it. A line sized on fresh pages (sizeUnwritten)
// leaves them as the system gave them: zeros, unwritten.
template <typename T>
struct LineAllocator
{
    using value_type = T;

    LineAllocator() = default;
    template <typename U>
    LineAllocator (const LineAllocator<U>&) noexcept
    {
    }

    T* allocate (std::size_t n) { return static_cast<T*> (mapLinePages (n * sizeof (T))); }
    void deallocate (T* p, std::size_t n) noexcept { unmapLinePages (p, n * sizeof (T)); }

    // Default construction writes nothing: the pages are zeros already.
    template <typename U>
    void construct (U*) noexcept
    {
    }
    template <typename U, typename... Args>
    void construct (U* p, Args&&... args)
    {
        ::new (static_cast<void*> (p)) U (std::forward<Args> (args)...);
    }

    friend bool operator== (const LineAllocator&, const LineAllocator&) noexcept { return true; }
    friend bool operator!= (const LineAllocator&, const LineAllocator&) noexcept { return false; }
};

using LineBuffer = std::vector<float, LineAllocator<float>>;

// A ring buffer of floats. An effect writes one sample per processed sample at
// writePos and then advances writePos, wrapping at the buffer's length.
struct DelayLine
{
    LineBuffer buffer;
    std::uint32_t writePos = 0;

    // Sizes the line and fills it with zeros, so that every page of it is in memory.
    void reset (int length)
    {
        sizeUnwritten (length);
        std::fill (buffer.begin(), buffer.end(), 0.0f);
    }

    // Sizes the line with fresh zeros that nothing has written: none of its pages takes
    // memory until it is written. The only place a line allocates.
    void sizeUnwritten (int length)
    {
        LineBuffer fresh;
        fresh.resize ((std::size_t) length);
        buffer.swap (fresh);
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
