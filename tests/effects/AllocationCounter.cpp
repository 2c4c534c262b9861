#include "effects/Echo.h"
#include "effects/Reverb.h"

#include "EffectsTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Every allocation in this test program goes through here, so a test can prove that
// rendering allocates nothing once the effects are prepared.
static std::atomic<long> allocations { 0 };

void* operator new (std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    return operator new (size);
}

// The non-throwing forms too, so that every block freed here was taken from malloc here.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    ++allocations;
    return std::malloc (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new (size, tag);
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }

TEST (EffectsAllocation, RenderingAllocatesNothingAfterPrepare)
{
    stonefield::echo::Engine echo;
    stonefield::reverb::Engine reverb;
    echo.prepare (44100.0);
    reverb.prepare (44100.0, 512);
    auto input = tavtest::noise (512, 7);
    std::vector<float> left (512), right (512);

    const long before = allocations.load();
    for (int call = 0; call < 200; ++call)
    {
        std::copy (input.begin(), input.end(), left.begin());
        std::copy (input.begin(), input.end(), right.begin());
        const float level = call < 100 ? 1.0f : 0.0f; // on, then off while the tails ring
        echo.run (left.data(), right.data(), 512, tavtest::echoParams (120.0f, call % 7, 1.0f, level));
        reverb.run (left.data(), right.data(), 512, tavtest::reverbParams (level, 10.0f));
    }
    EXPECT_EQ (allocations.load() - before, 0);
}
