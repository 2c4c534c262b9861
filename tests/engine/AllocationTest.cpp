/*
 * Replaces the global allocation operators so that every `new` in the binary bumps one shared
 * counter, then checks that a prepared engine takes no heap memory while it handles notes, pedal,
 * voice stealing and a busy arpeggiator. The counter is read before the workload and again after
 * it, and any difference fails the test. Every `delete` form goes to `free`, because every `new`
 * form here takes its block from `malloc`.
 */
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Every heap allocation in this test binary is counted.
static std::atomic<long> allocations { 0 };

// A zero-byte request still asks `malloc` for one byte, since `malloc(0)` may return null, which
// would be taken as failure and throw.
void* operator new (std::size_t size)
{
    allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    // The array form forwards to the scalar one, so it is counted exactly once.
    return operator new (size);
}

// The non-throwing forms too (the library's stable_sort uses them), so that every block
// freed here was taken from malloc here.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add (1, std::memory_order_relaxed);
    return std::malloc (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new (size, tag);
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
// The sized forms ignore the size, since `free` needs none.
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

TEST (Allocation, NothingAfterPrepare)
{
    auto e = tavtest::makeEngine();
    tavtest::setParam (*e, "dmix", 0.5f);
    tavtest::setParam (*e, "rmix", 0.5f);
    std::vector<float> l (256), r (256);

    // Counting starts only after the engine, its parameters and both buffers exist, so what they
    // allocate is not counted.
    const long before = allocations.load();

    // Notes, pedal, stealing.
    for (int i = 0; i < 12; ++i)
    {
        e->noteOn (40 + 3 * i, 0.8f);
        e->process (l.data(), r.data(), 256);
    }
    e->setSustain (true);
    for (int i = 0; i < 12; ++i)
        e->noteOff (40 + 3 * i);
    e->process (l.data(), r.data(), 256);
    e->setSustain (false);
    e->allNotesOff (false);

    // The arpeggiator with many notes, three octaves, hold and chord changes.
    tavtest::setParam (*e, "arp", 3.0f);
    tavtest::setParam (*e, "arprange", 2.0f);
    tavtest::setParam (*e, "arprate", 5.0f);
    tavtest::setParam (*e, "arphold", 1.0f);
    for (int k = 0; k < 100; ++k)
        e->noteOn (k, 0.7f);
    for (int b = 0; b < 200; ++b)
        e->process (l.data(), r.data(), 256);
    for (int k = 0; k < 100; ++k)
        e->noteOff (k);
    e->noteOn (61, 0.7f);
    for (int b = 0; b < 50; ++b)
        e->process (l.data(), r.data(), 100);
    e->allNotesOff (true);
    e->process (l.data(), r.data(), 256);

    EXPECT_EQ (allocations.load() - before, 0);
}
