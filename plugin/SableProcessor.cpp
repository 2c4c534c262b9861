#include "plugin/SableProcessor.h"
#include "plugin/Layout.h"

#include <cmath>

SableProcessor::SableProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , parameters (*this, nullptr, "Tavik", makeLayout())
{
    const auto* table = tav::paramTable();
    for (int i = 0; i < tav::numParams; ++i)
    {
        rawValues[(size_t) i] = parameters.getRawParameterValue (table[i].id);
        jassert (rawValues[(size_t) i] != nullptr);
    }
}

SableProcessor::~SableProcessor() = default;

const juce::String SableProcessor::getName() const { return "Tavik"; }
double SableProcessor::getTailLengthSeconds() const { return 12.0; }
bool SableProcessor::acceptsMidi() const { return true; }
bool SableProcessor::producesMidi() const { return false; }
bool SableProcessor::isMidiEffect() const { return false; }
bool SableProcessor::hasEditor() const { return true; }

bool SableProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono();
}

void SableProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const int maxBlock = std::max (64, samplesPerBlock);
    engine.prepare (sampleRate, samplesPerBlock);
    // The effects the parameters switch on now sound from the first block on lines written
    // here; one switched on later takes written lines from the process's reserve.
    tav::Settings now {};
    for (int i = 0; i < tav::numParams; ++i)
        now[i] = rawValues[(size_t) i]->load (std::memory_order_relaxed);
    engine.readyEffectsFor (now);
    scratchLeft.assign ((size_t) maxBlock, 0.0f);
    scratchRight = scratchLeft;
    keyboardState.reset();
}

void SableProcessor::releaseResources() {}

void SableProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    keyboardState.processNextMidiBuffer (midi, 0, n, true);

    // A host can send any normalised value, not-a-number included, and the framework passes
    // it through its range unchecked: the engine only ever sees finite values in range.
    const auto* table = tav::paramTable();
    for (int i = 0; i < tav::numParams; ++i)
    {
        const float v = rawValues[(size_t) i]->load (std::memory_order_relaxed);
        const auto& row = table[i];
        engine.settings[i] = std::isfinite (v) ? juce::jlimit (row.minValue, row.maxValue, v) : row.defaultValue;
    }

    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            if (const auto tempo = position->getBpm())
                if (*tempo > 20.0 && *tempo < 400.0)
                    engine.bpm = (float) *tempo;

    // Only a host that delivers more than it announced makes this grow.
    if ((size_t) n > scratchLeft.size())
    {
        scratchLeft.resize ((size_t) n);
        scratchRight.resize ((size_t) n);
    }

    float* left = scratchLeft.data();
    float* right = scratchRight.data();
    int rendered = 0;

    for (const auto event : midi)
    {
        const int pos = juce::jlimit (0, n, event.samplePosition);
        if (pos > rendered)
        {
            engine.process (left + rendered, right + rendered, pos - rendered);
            rendered = pos;
        }
        dispatch (event.data, event.numBytes);
    }

    if (rendered < n)
        engine.process (left + rendered, right + rendered, n - rendered);

    buffer.clear();
    if (n > 0)
    {
        if (buffer.getNumChannels() >= 2)
        {
            buffer.copyFrom (0, 0, left, n);
            buffer.copyFrom (1, 0, right, n);
        }
        else if (buffer.getNumChannels() == 1)
        {
            // The mono fold-down: each side at half level.
            auto* out = buffer.getWritePointer (0);
            for (int i = 0; i < n; ++i)
                out[i] = 0.5f * left[i] + 0.5f * right[i];
        }
    }

    outputPeak.store (engine.peak);
    blocksProcessed.fetch_add (1, std::memory_order_relaxed);

    // The instrument sends no MIDI, but the plug-in wrappers pass on whatever is left in the
    // buffer: a host routing that output onward would double every note. Clearing keeps the
    // buffer's storage, so nothing is freed here.
    midi.clear();
}

void SableProcessor::dispatch (const juce::uint8* data, int numBytes)
{
    // Channel messages shorter than their three bytes are malformed and ignored.
    if (data == nullptr || numBytes < 3)
        return;

    const int status = data[0] & 0xf0;
    const int data1 = data[1];
    const int data2 = data[2];

    // A byte with its top bit set is a status byte, never data: a message carrying one where
    // its data belongs is malformed and ignored. A note-off only needs its note number (its
    // release velocity is not used), so a damaged velocity never leaves a note hanging.
    if (data1 > 127)
        return;

    if (status == 0x80 || (status == 0x90 && data2 == 0))
    {
        engine.noteOff (data1);
        return;
    }

    if (data2 > 127)
        return;

    if (status == 0x90)
    {
        engine.noteOn (data1, (float) data2 * (1.0f / 127.0f));
    }
    else if (status == 0xb0 && data1 == 64)
    {
        engine.setSustain (data2 >= 64);
    }
    else if (status == 0xe0)
    {
        engine.pitchWheel = (float) ((data2 * 128 + data1) - 8192) / 8192.0f;
    }
    else if (status == 0xb0 && data1 == 1)
    {
        engine.modWheel = (float) data2 / 127.0f;
    }
    else if (status == 0xb0 && data1 == 123)
    {
        engine.allNotesOff (false);
    }
    else if (status == 0xb0 && data1 == 120)
    {
        engine.allNotesOff (true);
    }
}
