#include "effects/EffectLines.h"
#include "effects/Echo.h"
#include "effects/Reverb.h"

#include "EffectsTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavtest;

namespace
{
// Pages of a line that are in memory (written), by the system's own count.
long residentPages (const tav::LineBuffer& b)
{
    const long page = ::sysconf (_SC_PAGESIZE);
    const auto bytes = (long) (b.size() * sizeof (float));
    if (bytes == 0)
        return 0;
    std::vector<unsigned char> in ((size_t) ((bytes + page - 1) / page));
    if (::mincore (const_cast<float*> (b.data()), (size_t) bytes, in.data()) != 0)
        return -1;
    long n = 0;
    for (unsigned char c : in)
        n += c & 1;
    return n;
}

long pagesOf (const tav::LineBuffer& b)
{
    const long page = ::sysconf (_SC_PAGESIZE);
    return ((long) (b.size() * sizeof (float)) + page - 1) / page;
}

// A sanitizer's shadow of the lines is first touched when the lines are, and under
// AddressSanitizer the lines come from its heap: there the system's counts say nothing
// about the lines.
#if defined(__SANITIZE_THREAD__)
constexpr bool faultsTellLines = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool faultsTellLines = false;
#else
constexpr bool faultsTellLines = tav::linePagesFromSystem;
#endif
#else
constexpr bool faultsTellLines = tav::linePagesFromSystem;
#endif

// Page faults this thread has taken so far.
long threadFaults()
{
    rusage u {};
    ::getrusage (RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

std::vector<const tav::DelayLine*> linesOf (const stonefield::echo::Engine& e) { return { &e.lineL, &e.lineR }; }

std::vector<const tav::DelayLine*> linesOf (const stonefield::reverb::Engine& e)
{
    std::vector<const tav::DelayLine*> all { &e.preDelay[0], &e.preDelay[1] };
    for (const auto& l : e.lines)
        all.push_back (&l);
    for (const auto& l : e.diffusers)
        all.push_back (&l);
    return all;
}

template <typename Effect>
long residentPages (const Effect& e)
{
    long n = 0;
    for (const auto* l : linesOf (e))
        n += residentPages (l->buffer);
    return n;
}

template <typename Effect>
long pagesOf (const Effect& e)
{
    long n = 0;
    for (const auto* l : linesOf (e))
        n += pagesOf (l->buffer);
    return n;
}

bool callEffect (stonefield::echo::Engine& e, float* l, float* r, int n, bool on)
{
    e.run (l, r, n, echoParams (120.0f, 0, 0.6f, on ? 0.7f : 0.0f));
    return true;
}

bool callEffect (stonefield::reverb::Engine& e, float* l, float* r, int n, bool on)
{
    e.run (l, r, n, reverbParams (on ? 0.6f : 0.0f, 2.5f));
    return true;
}

void prepareEffect (stonefield::echo::Engine& e, double rate) { e.prepare (rate); }
void prepareEffect (stonefield::reverb::Engine& e, double rate) { e.prepare (rate, 256); }

// The reserve is written again in the background after a take; the tests wait for it.
template <typename Effect>
bool waitForReserve (const Effect& e)
{
    for (int i = 0; i < 2000 && ! e.lineMemory.reserveHoldsSet(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return e.lineMemory.reserveHoldsSet();
}

// An effect off for a second of loud input, then on: the lines stay unwritten while it is
// off, and the call that switches it on neither faults nor writes its own pages.
template <typename Effect>
void checkOffThenOn (const char* name)
{
    SCOPED_TRACE (name);
    ScopedFlushDenormals flush;
    const int block = 256;
    auto e = std::make_unique<Effect>();
    prepareEffect (*e, 48000.0);
    ASSERT_GT (pagesOf (*e), 0);
    // Under AddressSanitizer the lines come from its heap, and the system's count of
    // resident pages says nothing about them.
    const bool counted = tav::linePagesFromSystem;
    if (counted)
    {
        EXPECT_EQ (residentPages (*e), 0) << "prepare wrote the lines";
    }
    ASSERT_TRUE (waitForReserve (*e));

    const auto input = noise (48000, 3);
    Stereo s (block);

    // Another effect of the kind, its lines written at prepare, runs the code of a sounding
    // effect once first: the code's own first run may fault, and that is not the lines'.
    {
        auto warm = std::make_unique<Effect>();
        prepareEffect (*warm, 48000.0);
        warm->writeLinesNow();
        std::copy (input.begin(), input.begin() + block, s.left.begin());
        callEffect (*warm, s.left.data(), s.right.data(), block, true);
    }
    for (size_t i = 0; i + block <= input.size(); i += block)
    {
        std::copy (input.begin() + (long) i, input.begin() + (long) i + block, s.left.begin());
        std::copy (input.begin() + (long) i, input.begin() + (long) i + block, s.right.begin());
        callEffect (*e, s.left.data(), s.right.data(), block, false);
    }
    if (counted)
    {
        EXPECT_EQ (residentPages (*e), 0) << "an effect that is off wrote its lines";
    }
    EXPECT_FALSE (e->lineMemory.ready());

    const long before = threadFaults();
    callEffect (*e, s.left.data(), s.right.data(), block, true);
    const long faults = threadFaults() - before;
    if (faultsTellLines)
    {
        // The system may fault a page now and then on work of its own (an emulator's, or a
        // busy machine moving pages about): a few, far fewer than the lines would take,
        // written here (a fault for each of their pages). That no line was written here is
        // counted exactly below (lateWrites).
        EXPECT_LT (faults, pagesOf (*e) / 8) << "the call that switched the effect on faulted";
    }
    EXPECT_TRUE (e->lineMemory.ready());
    EXPECT_EQ (e->lineMemory.lateWrites, 0);
    if (counted)
    {
        EXPECT_EQ (residentPages (*e), pagesOf (*e)) << "the lines taken are not all in memory";
    }
    EXPECT_TRUE (waitForReserve (*e)) << "the reserve was not written again";
}

// The same input through an effect whose lines were written at prepare (as every effect's
// were before) and through one that takes them when it is switched on, off for a while
// and then on: the same bits throughout, the lines included.
template <typename Effect>
void checkSameBits (const char* name, double rate)
{
    SCOPED_TRACE (name);
    ScopedFlushDenormals flush;
    auto lazy = std::make_unique<Effect>();
    auto written = std::make_unique<Effect>();
    prepareEffect (*lazy, rate);
    prepareEffect (*written, rate);
    written->writeLinesNow();
    ASSERT_TRUE (written->lineMemory.ready());

    const size_t n = (size_t) rate * 2;
    const auto input = noise (n, 11, 0.5f);
    Stereo a (n), b (n);
    std::copy (input.begin(), input.end(), a.left.begin());
    std::copy (input.rbegin(), input.rend(), a.right.begin());
    b = a;
    const size_t switchAt = (size_t) (0.7 * rate) + 37; // inside a block
    for (size_t i = 0; i < n;)
    {
        const bool on = i >= switchAt;
        const size_t end = std::min (n, on ? i + 200 : std::min (switchAt, i + 200));
        const int len = (int) (end - i);
        callEffect (*lazy, a.left.data() + i, a.right.data() + i, len, on);
        callEffect (*written, b.left.data() + i, b.right.data() + i, len, on);
        i = end;
    }
    EXPECT_TRUE (sameBits (a.left, b.left));
    EXPECT_TRUE (sameBits (a.right, b.right));
    EXPECT_GT (maxAbs (a.left, switchAt, n), 0.0f);
    const auto lazyLines = linesOf (*lazy), writtenLines = linesOf (*written);
    for (size_t k = 0; k < lazyLines.size(); ++k)
        EXPECT_TRUE (std::equal (lazyLines[k]->buffer.begin(), lazyLines[k]->buffer.end(), writtenLines[k]->buffer.begin(), writtenLines[k]->buffer.end(),
            [] (float x, float y) { return std::memcmp (&x, &y, sizeof x) == 0; }))
            << "line " << k;
}
} // namespace

TEST (EffectLines, AnEffectOffLeavesItsLinesUnwrittenAndSwitchedOnTakesWrittenOnesWithoutAFault)
{
    checkOffThenOn<stonefield::echo::Engine> ("echo");
    checkOffThenOn<stonefield::reverb::Engine> ("reverb");
}

TEST (EffectLines, AnEffectSwitchedOnSoundsAsOneWhoseLinesWereWrittenAtPrepare)
{
    for (const double rate : { 44100.0, 96000.0 })
    {
        checkSameBits<stonefield::echo::Engine> ("echo", rate);
        checkSameBits<stonefield::reverb::Engine> ("reverb", rate);
    }
}

TEST (EffectLines, EffectsPreparedAgainKeepTheirUnwrittenLinesAndTheReserve)
{
    // A second prepare (a host activating again, at another rate) gives fresh unwritten
    // lines of the new lengths, and a written set of them waits.
    if (! tav::linePagesFromSystem)
        GTEST_SKIP() << "the lines come from the sanitizer's heap";
    auto e = std::make_unique<stonefield::echo::Engine>();
    e->prepare (48000.0);
    e->writeLinesNow();
    EXPECT_EQ (residentPages (*e), pagesOf (*e));
    e->prepare (44100.0);
    EXPECT_EQ (residentPages (*e), 0);
    EXPECT_TRUE (e->lineMemory.reserveHoldsSet());
}
