// Drives processBlock with whatever a host or a MIDI cable can deliver: any status bytes,
// running status, truncated messages, system exclusive, event times inside and outside the
// block, any parameter values (normalised values outside 0..1, infinities and NaN too),
// blocks of any length up to and beyond the announced size, mono and stereo buffers.
//
// Whatever the bytes, every output sample must be finite and within [-1, 1], and so must the
// published peak.
#include "plugin/SableProcessor.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
void fail (const char* what, double value, int block, int sample)
{
    std::fprintf (stderr, "processBlock fuzzer: %s (%g) in block %d at sample %d\n", what, value, block, sample);
    std::abort();
}

double pickRate (FuzzedDataProvider& in)
{
    static const double rates[] { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 8000.0, 11025.0, 384000.0 };
    return rates[in.ConsumeIntegralInRange<size_t> (0, std::size (rates) - 1)];
}

float pickParameterValue (FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int> (0, 7))
    {
        case 0:
            return 0.0f;
        case 1:
            return 1.0f;
        case 2:
            return in.ConsumeFloatingPoint<float>(); // anything, far outside 0..1 too
        case 3:
            return std::numeric_limits<float>::quiet_NaN();
        case 4:
            return in.ConsumeBool() ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        default:
            return in.ConsumeProbability<float>();
    }
}

void setParameters (SableProcessor& processor, FuzzedDataProvider& in)
{
    auto& params = processor.getParameters();
    const int changes = in.ConsumeIntegralInRange<int> (0, 12);

    for (int i = 0; i < changes && in.remaining_bytes() > 0; ++i)
    {
        auto* p = params[in.ConsumeIntegralInRange<int> (0, params.size() - 1)];
        p->setValueNotifyingHost (pickParameterValue (in));
    }

    if (in.ConsumeIntegralInRange<int> (0, 15) == 0)
        processor.setCurrentProgram (in.ConsumeIntegralInRange<int> (-2, 33));
}

// The MIDI for one block, read from the input in one of three ways.
void fillMidi (juce::MidiBuffer& midi, FuzzedDataProvider& in, int blockLength)
{
    midi.clear();
    const int events = in.ConsumeIntegralInRange<int> (0, 16);

    for (int e = 0; e < events && in.remaining_bytes() > 0; ++e)
    {
        // Mostly inside the block; sometimes anywhere an int can point.
        const int position = in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, juce::jmax (0, blockLength))
                                              : in.ConsumeIntegral<int>();

        switch (in.ConsumeIntegralInRange<int> (0, 2))
        {
            case 0:
            {
                // Raw bytes as the host hands them over: any status, truncated messages,
                // system exclusive with or without its end.
                const auto bytes = in.ConsumeBytes<juce::uint8> (in.ConsumeIntegralInRange<size_t> (1, 40));
                if (! bytes.empty())
                    midi.addEvent (bytes.data(), (int) bytes.size(), position);
                break;
            }
            case 1:
            {
                // A byte stream parsed as a MIDI cable would be, running status included.
                const auto bytes = in.ConsumeBytes<juce::uint8> (in.ConsumeIntegralInRange<size_t> (1, 24));
                const juce::uint8* p = bytes.data();
                int left = (int) bytes.size();
                const auto lastStatus = (juce::uint8) in.ConsumeIntegralInRange<int> (0x80, 0xef);

                while (left > 0)
                {
                    int used = 0;
                    const juce::MidiMessage m (p, left, used, lastStatus, 0.0, false);
                    if (used <= 0)
                        break;
                    midi.addEvent (m, position);
                    p += used;
                    left -= used;
                }
                break;
            }
            default:
            {
                // A well-formed channel message with any data bytes.
                const juce::uint8 bytes[] { (juce::uint8) (0x80 | in.ConsumeIntegralInRange<int> (0, 0x7f)),
                    in.ConsumeIntegral<juce::uint8>(),
                    in.ConsumeIntegral<juce::uint8>() };
                midi.addEvent (bytes, 3, position);
                break;
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Kept until the process ends: the framework's own statics are gone by the time exit
    // handlers would destroy it.
    static auto* framework = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (framework);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);

    SableProcessor processor;
    const double rate = pickRate (in);
    const int announced = in.ConsumeIntegralInRange<int> (1, 4096);
    processor.prepareToPlay (rate, announced);

    juce::AudioBuffer<float> buffer (2, 8192);
    juce::MidiBuffer midi;
    long rendered = 0;
    const long limit = (long) (rate * 2.0); // at most two seconds of audio per input

    for (int block = 0; in.remaining_bytes() > 0 && rendered < limit; ++block)
    {
        setParameters (processor, in);

        if (in.ConsumeIntegralInRange<int> (0, 31) == 0)
            processor.prepareToPlay (pickRate (in), in.ConsumeIntegralInRange<int> (1, 4096));

        // Usually the announced size or less; now and then more than announced, or nothing.
        const int length = in.ConsumeBool() ? in.ConsumeIntegralInRange<int> (0, announced)
                                            : in.ConsumeIntegralInRange<int> (0, 8192);
        const int channels = in.ConsumeIntegralInRange<int> (0, 15) == 0 ? 1 : 2;

        // Notes from the on-screen keyboard arrive through the keyboard state.
        if (in.ConsumeIntegralInRange<int> (0, 15) == 0)
        {
            const int note = in.ConsumeIntegralInRange<int> (0, 127);
            if (in.ConsumeBool())
                processor.keyboardState.noteOn (1, note, in.ConsumeProbability<float>());
            else
                processor.keyboardState.noteOff (1, note, 0.0f);
        }

        fillMidi (midi, in, length);
        buffer.setSize (channels, length, false, false, true);
        processor.processBlock (buffer, midi);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            const float* x = buffer.getReadPointer (ch);
            for (int i = 0; i < length; ++i)
            {
                if (! std::isfinite (x[i]))
                    fail ("a sample is not finite", (double) x[i], block, i);
                if (std::abs (x[i]) > 1.0f)
                    fail ("a sample is beyond full scale", (double) x[i], block, i);
            }
        }

        const float peak = processor.outputPeak.load();
        if (! std::isfinite (peak) || peak > 1.0f || peak < 0.0f)
            fail ("the published peak is out of range", (double) peak, block, -1);

        rendered += length;
    }

    return 0;
}
