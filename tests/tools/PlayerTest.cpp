// The renderer's player against the plug-in's processor: from the same presets, states and
// values, the instrument takes the same values bit for bit, plays the same blocks and the
// state saved is the same bytes.
#include "Player.h"
#include "RenderTestUtils.h"
#include "plugin/SableProcessor.h"

#include <cstring>
#include <limits>

using namespace tavtest;

namespace
{
struct Setup
{
    Setup (int p = -1, const char* state = nullptr, std::vector<std::pair<const char*, float>> values = {})
        : program (p)
        , stateText (state)
        , sets (std::move (values))
    {
    }

    int program;           // -1: none
    const char* stateText; // the XML of a state to restore, or none
    std::vector<std::pair<const char*, float>> sets;
};

// The state block for an XML text, as the formats store it.
std::vector<std::uint8_t> blockOf (const char* xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (juce::String (xml)), block);
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

void apply (const Setup& setup, SableProcessor& processor, tav::render::Player& player)
{
    if (setup.program >= 0)
    {
        processor.setCurrentProgram (setup.program);
        player.selectProgram (setup.program);
    }
    if (setup.stateText != nullptr)
    {
        const auto block = blockOf (setup.stateText);
        ASSERT_EQ (processor.restoreState (block.data(), (int) block.size()), "");
        ASSERT_EQ (player.restoreState (block.data(), block.size()), "");
    }
    for (const auto& [id, value] : setup.sets)
    {
        auto* parameter = processor.parameters.getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        player.values.setPlain (tav::paramIndex (id), value);
    }
}

// Odd values: between a skewed fader's steps, beyond a range, a semitone row off its steps.
const std::vector<std::pair<const char*, float>> oddValues { { "cutoff", 1234.567f }, { "reso", 0.33333334f },
    { "ea", 0.0012345f }, { "er", 7.5f }, { "volume", -100.0f }, { "bend", 3.4f }, { "arprate", 2.0f },
    { "glide", 0.17f }, { "dfb", 0.95f } };

const Setup setups[] = {
    {},
    { 5 },
    { 31 },
    { -1, nullptr, oddValues },
    { 12, nullptr, oddValues },
    // A state as saved, then one that names only some parameters (the others take their
    // defaults, over a program chosen before), one naming a parameter twice, one whose child
    // has no value, texts that are not the shortest, unknown attributes, children and ids kept,
    // and a controller map.
    { -1, "<Tavik program=\"7\"><PARAM id=\"cutoff\" value=\"1234.5\"/><PARAM id=\"reso\" value=\"0.300000011920929\"/></Tavik>" },
    { 20, "<Tavik program=\"3\"><PARAM id=\"vca\" value=\"1\"/></Tavik>" },
    { -1, "<Tavik><PARAM id=\"cutoff\" value=\"800\"/><PARAM id=\"glide\" value=\"0.2\"/><PARAM id=\"cutoff\" value=\"5000.0001\"/></Tavik>" },
    { 9, "<Tavik program=\"9\"><PARAM id=\"ea\"/><PARAM id=\"sub\" value=\" 0.250000000000000001 \"/></Tavik>" },
    { -1, "<tavik program=\"2x\" extra=\"kept\"><PARAM id=\"unknown\" value=\"1\"/><Other id=\"hpf\" value=\"2\" note=\"n\"/>"
          "<PARAM id=\"dmix\" value=\"1e-7\"/><PARAM id=\"volume\" value=\"-3.2e0\"/></tavik>" },
    { 4, "<Tavik program=\"4\"><PARAM id=\"cutoff\" value=\"2000\"/><CONTROLLERS><CC number=\"74\" param=\"cutoff\"/></CONTROLLERS></Tavik>",
        { { "cutoff", 900.0f } } },
};
} // namespace

TEST (Player, TakesTheProcessorsValuesAndSavesItsState)
{
    for (size_t c = 0; c < std::size (setups); ++c)
    {
        SCOPED_TRACE ("setup " + std::to_string (c));
        SableProcessor processor;
        tav::render::Player player;
        apply (setups[c], processor, player);

        for (int i = 0; i < tav::numParams; ++i)
        {
            const float expected = processor.rawValues[(size_t) i]->load();
            const float got = player.values.raw (i);
            EXPECT_EQ (std::memcmp (&expected, &got, sizeof (float)), 0)
                << tav::paramTable()[i].id << ": " << expected << " in the processor, " << got << " in the player";
        }
        EXPECT_EQ (player.instrument.currentProgram.load(), processor.getCurrentProgram());

        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        const auto ours = player.saveState();
        EXPECT_EQ (juce::String::fromUTF8 ((const char*) ours.data() + 8, (int) ours.size() - 9),
            juce::String::fromUTF8 ((const char*) saved.getData() + 8, (int) saved.getSize() - 9));
        EXPECT_TRUE (ours.size() == saved.getSize() && std::memcmp (ours.data(), saved.getData(), ours.size()) == 0);
    }
}

// The same blocks from the same events: notes, a mapped controller (which the instrument then
// keeps over the host's value), a program change and a held pedal, in blocks of odd sizes, mono
// and stereo.
TEST (Player, PlaysTheProcessorsBlocks)
{
    const std::vector<std::vector<std::uint8_t>> messages { { 0x90, 60, 100 }, { 0x90, 67, 80 }, { 0xb0, 74, 20 },
        { 0xb0, 64, 127 }, { 0x80, 60, 0 }, { 0xe0, 0, 90 }, { 0xc0, 3 }, { 0x80, 67, 0 }, { 0xb0, 64, 0 } };
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        SableProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
        ASSERT_TRUE (processor.setBusesLayout (layout));
        tav::render::Player player;
        apply (setups[10], processor, player);

        processor.prepareToPlay (44100.0, 300);
        player.prepare (44100.0, 300);

        std::vector<tav::render::MidiMessage> held;
        for (const auto& m : messages)
            held.push_back ({ 0.0, m });

        for (int b = 0; b < 60; ++b)
        {
            const int n = b % 7 == 3 ? 17 : 300;
            juce::AudioBuffer<float> theirs (channels, n);
            tav::render::AudioBlock ours (channels, n);
            juce::MidiBuffer midi;
            std::vector<tav::render::BlockEvent> events;
            if (b % 5 == 1)
            {
                const auto& m = held[(size_t) (b / 5) % held.size()];
                const int position = (b * 37) % n;
                midi.addEvent (m.bytes.data(), (int) m.bytes.size(), position);
                events.push_back ({ position, &m });
            }
            processor.processBlock (theirs, midi);
            player.process (ours, events.data(), events.size(), 0, std::numeric_limits<double>::quiet_NaN());
            for (int ch = 0; ch < channels; ++ch)
                ASSERT_EQ (std::memcmp (theirs.getReadPointer (ch), ours.getReadPointer (ch), sizeof (float) * (size_t) n), 0)
                    << "block " << b << ", channel " << ch;
        }
    }
}
