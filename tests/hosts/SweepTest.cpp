// Every factory preset at every common sample rate and block size: the output stays finite
// and within full scale, processBlock allocates nothing once prepared, and prepareToPlay can
// be called again at another rate in the middle of a session.

#include "plugin/SableProcessor.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

// Counting allocator: every allocation made on a thread while its flag is up is counted.
namespace
{
std::atomic<long> allocationsWhileCounting { 0 };
thread_local bool counting = false;

void* countedAllocation (std::size_t size)
{
    if (counting)
        allocationsWhileCounting.fetch_add (1, std::memory_order_relaxed);
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAllocation (std::size_t size, std::align_val_t alignment)
{
    if (counting)
        allocationsWhileCounting.fetch_add (1, std::memory_order_relaxed);
    const auto a = (std::size_t) alignment;
    if (auto* p = std::aligned_alloc (a, ((size == 0 ? 1 : size) + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAllocation (size); }
void* operator new[] (std::size_t size) { return countedAllocation (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return countedAllocation (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return countedAllocation (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new (std::size_t size, std::align_val_t a) { return countedAlignedAllocation (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAlignedAllocation (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace
{
struct Result
{
    long allocations = 0;
    bool finite = true;
    float peak = 0.0f;
    double energy = 0.0;
    std::vector<float> left;
};

enum class Phrase
{
    full,       // a three-note chord with the wheel, the bender and the pedal moved, released half way
    notesOnly,  // the same chord without the controllers
    singleNote, // A3 held throughout
    silence     // no MIDI at all
};

void addPhraseEvents (juce::MidiBuffer& midi, double rate, int start, int n, Phrase phrase)
{
    if (phrase == Phrase::silence)
        return;

    if (phrase == Phrase::singleNote)
    {
        if (start == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 57, (juce::uint8) 100), 0);
        return;
    }

    struct Event
    {
        double seconds;
        juce::uint8 a, b, c;
        bool controller;
    };
    static const Event events[] = {
        { 0.000, 0x90, 60, 100, false },
        { 0.010, 0x90, 64, 90, false },
        { 0.020, 0x90, 67, 127, false },
        { 0.050, 0xb0, 1, 100, true },
        { 0.060, 0xe0, 0, 96, true },
        { 0.080, 0xb0, 64, 127, true },
        { 0.120, 0x80, 64, 0, false },
        { 0.150, 0x80, 60, 0, false },
        { 0.150, 0x90, 67, 0, false },
        { 0.160, 0xb0, 64, 0, true },
        { 0.170, 0xe0, 0, 64, true },
        { 0.180, 0xb0, 1, 0, true },
    };

    for (const auto& e : events)
    {
        if (e.controller && phrase != Phrase::full)
            continue;
        const int pos = (int) (e.seconds * rate);
        if (pos >= start && pos < start + n)
        {
            const juce::uint8 bytes[] { e.a, e.b, e.c };
            midi.addEvent (bytes, 3, pos - start);
        }
    }
}

// Renders `seconds` of the phrase; only processBlock runs with the allocation counter armed.
Result render (SableProcessor& processor, double rate, int block, double seconds, Phrase phrase = Phrase::full)
{
    Result r;
    const int total = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    midi.ensureSize (256);
    r.left.reserve ((size_t) total);

    for (int start = 0; start < total; start += block)
    {
        const int n = juce::jmin (block, total - start);
        midi.clear();
        addPhraseEvents (midi, rate, start, n, phrase);
        buffer.setSize (2, n, false, false, true);

        const long before = allocationsWhileCounting.load();
        counting = true;
        processor.processBlock (buffer, midi);
        counting = false;
        r.allocations += allocationsWhileCounting.load() - before;

        for (int ch = 0; ch < 2; ++ch)
        {
            const float* x = buffer.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
            {
                if (! std::isfinite (x[i]))
                    r.finite = false;
                r.peak = std::max (r.peak, std::abs (x[i]));
                r.energy += (double) x[i] * x[i];
            }
        }
        r.left.insert (r.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
    }
    return r;
}

const double rates[] { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };
const int blockSizes[] { 1, 7, 64, 512, 4096 };

class Sweep : public ::testing::TestWithParam<double>
{
};

TEST_P (Sweep, EveryPresetAtEveryBlockSizeIsFiniteBoundedAndAllocationFree)
{
    const double rate = GetParam();
    SableProcessor processor;
    const int numPrograms = processor.getNumPrograms();
    ASSERT_EQ (numPrograms, 32);

    for (const int block : blockSizes)
    {
        for (int program = 0; program < numPrograms; ++program)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, block " << block << ", " << processor.getProgramName (program));
            processor.setCurrentProgram (program);
            processor.prepareToPlay (rate, block);
            const auto r = render (processor, rate, block, 0.25);

            EXPECT_EQ (r.allocations, 0);
            EXPECT_TRUE (r.finite);
            EXPECT_LE (r.peak, 1.0f);
            EXPECT_GT (r.energy, 0.0) << "the phrase must be heard";
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, Sweep, ::testing::ValuesIn (rates), [] (const auto& param)
    { return std::to_string ((int) param.param) + "Hz"; });

void setPlain (SableProcessor& processor, const char* id, float plain)
{
    auto* p = processor.parameters.getParameter (id);
    ASSERT_NE (p, nullptr) << id;
    p->setValueNotifyingHost (p->convertTo0to1 (plain));
}

// A plain tone: the sawtooth alone through a low cutoff, without drift or chorus, so that
// upward zero crossings count its periods.
void makePlainTone (SableProcessor& processor)
{
    for (const auto& [id, plain] : { std::pair<const char*, float> { "pulse", 0.0f },
             { "saw", 1.0f },
             { "sub", 0.0f },
             { "noise", 0.0f },
             { "cutoff", 500.0f },
             { "reso", 0.0f },
             { "fenv", 0.0f },
             { "fkey", 0.0f },
             { "drift", 0.0f },
             { "chorus", 0.0f },
             { "ea", 0.001f },
             { "es", 1.0f } })
        setPlain (processor, id, plain);
}

// Upward zero crossings per second of the left channel's second half.
double crossingRate (const Result& r, double rate)
{
    int crossings = 0;
    for (size_t i = r.left.size() / 2 + 1; i < r.left.size(); ++i)
        if (r.left[i - 1] <= 0.0f && r.left[i] > 0.0f)
            ++crossings;
    return crossings / ((double) (r.left.size() / 2) / rate);
}

// A host changes the rate in the middle of a session, with a chord sounding: the voices and
// the effect tails start again from silence (only the chorus's output low-pass lets its last
// few samples fade), nothing is allocated while rendering, and A3 sounds at 220 Hz.
TEST (Reprepare, ANewRateMidSessionStartsCleanlyAtThatRate)
{
    SableProcessor reused;
    makePlainTone (reused);
    reused.prepareToPlay (44100.0, 512);
    EXPECT_GT (render (reused, 44100.0, 512, 0.1, Phrase::notesOnly).energy, 0.0); // ends with the chord held

    for (const auto& [rate, block] : { std::pair<double, int> { 96000.0, 64 }, { 22050.0, 4096 }, { 192000.0, 7 }, { 48000.0, 512 } })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz, block " << block);
        reused.prepareToPlay (rate, block);

        const auto quiet = render (reused, rate, block, 0.05, Phrase::silence);
        EXPECT_EQ (quiet.allocations, 0);
        float tail = 0.0f;
        for (size_t i = quiet.left.size() / 2; i < quiet.left.size(); ++i)
            tail = std::max (tail, std::abs (quiet.left[i]));
        EXPECT_LT (tail, 1e-6f) << "voices and effect tails are reset";

        const auto note = render (reused, rate, block, 0.3, Phrase::singleNote);
        EXPECT_EQ (note.allocations, 0);
        EXPECT_TRUE (note.finite);
        EXPECT_LE (note.peak, 1.0f);
        EXPECT_GT (note.energy, 0.0);
        EXPECT_NEAR (crossingRate (note, rate), 220.0, 220.0 * 0.03);

        // Leave a chord sounding for the next change of rate.
        EXPECT_EQ (render (reused, rate, block, 0.05, Phrase::notesOnly).allocations, 0);
    }
}

// Learning controllers and moving mapped ones in processBlock allocate nothing.
TEST (Reprepare, LearnedControllersAllocateNothing)
{
    SableProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    const long before = allocationsWhileCounting.load();
    for (int b = 0; b < 200; ++b)
    {
        if (b % 10 == 0)
            processor.instrument.controllers.learn (b % tav::numParams);
        midi.clear();
        for (int k = 0; k < 8; ++k)
        {
            const juce::uint8 bytes[] { 0xb0, (juce::uint8) ((b + k * 13) % 100 + 2), (juce::uint8) ((b * 7 + k) % 128) };
            midi.addEvent (bytes, 3, k * 30);
        }
        counting = true;
        processor.processBlock (buffer, midi);
        counting = false;
        if (b % 3 == 0)
            processor.controllerLearning.deliverMoves();
    }
    EXPECT_FALSE (processor.instrument.controllers.empty());
    EXPECT_EQ (allocationsWhileCounting.load() - before, 0);
}

// The counter itself: an allocation inside the armed window is seen.
TEST (Reprepare, TheAllocationCounterSeesAnAllocation)
{
    const long before = allocationsWhileCounting.load();
    counting = true;
    auto* p = new std::vector<int> (100);
    counting = false;
    delete p;
    EXPECT_GE (allocationsWhileCounting.load() - before, 2);
}
} // namespace
