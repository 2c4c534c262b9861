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
    instrument.prepare (sampleRate, samplesPerBlock, tav::Instrument::LongBlocks::whole);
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
    // it through its range unchecked: the instrument limits what it takes. A parameter a
    // controller moved keeps the controller's value until the message thread has handed it
    // to the host.
    for (int i = 0; i < tav::numParams; ++i)
        if (std::isnan (instrument.controllerMove (i)))
            instrument.setValue (i, rawValues[(size_t) i]->load (std::memory_order_relaxed));

    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            if (const auto tempo = position->getBpm())
                instrument.setTempo (*tempo);

    // Only a host that delivers more than it announced makes this grow.
    if ((size_t) n > scratchLeft.size())
    {
        scratchLeft.resize ((size_t) n);
        scratchRight.resize ((size_t) n);
    }

    float* left = scratchLeft.data();
    float* right = scratchRight.data();

    instrument.beginBlock (left, right, n);
    for (const auto event : midi)
    {
        instrument.renderUntil (event.samplePosition);
        instrument.dispatch (event.data, (size_t) std::max (0, event.numBytes));
    }
    instrument.endBlock();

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

    outputPeak.store (instrument.peak());
    blocksProcessed.fetch_add (1, std::memory_order_relaxed);

    // The instrument sends no MIDI, but the plug-in wrappers pass on whatever is left in the
    // buffer: a host routing that output onward would double every note. Clearing keeps the
    // buffer's storage, so nothing is freed here.
    midi.clear();
}
