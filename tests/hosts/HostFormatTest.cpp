// Loads the built VST3 and LV2 bundles through the framework's plug-in hosting and checks
// that a host sees the plug-in as the processor itself describes it: parameters, value
// texts, programs, the rendered sound, and state carried from one instance to another.

#include "plugin/ParamTable.h"
#include "presets/Presets.h"
#include "tests/hosts/Phrase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
enum class Format
{
    vst3,
    lv2
};

const char* formatName (Format f) { return f == Format::vst3 ? "VST3" : "LV2"; }

void PrintTo (Format f, std::ostream* os) { *os << formatName (f); }

std::unique_ptr<juce::AudioPluginInstance> load (Format format, double rate = 48000.0, int block = 512)
{
    juce::OwnedArray<juce::PluginDescription> types;
    std::unique_ptr<juce::AudioPluginFormat> host;

    if (format == Format::vst3)
    {
        host = std::make_unique<juce::VST3PluginFormat>();
        host->findAllTypesForFile (types, TAVIK_VST3_BUNDLE);
    }
    else
    {
        host = std::make_unique<juce::LV2PluginFormat>();
        host->searchPathsForPlugins (juce::FileSearchPath (juce::File (TAVIK_LV2_BUNDLE).getParentDirectory().getFullPathName()),
            false,
            false);
        host->findAllTypesForFile (types, TAVIK_LV2_URI);
    }

    if (types.isEmpty())
    {
        ADD_FAILURE() << formatName (format) << ": no plug-in found";
        return nullptr;
    }

    juce::String error;
    auto instance = host->createInstanceFromDescription (*types[0], rate, block, error);
    if (instance == nullptr)
        ADD_FAILURE() << formatName (format) << ": " << error;
    return instance;
}

// Runs the reference program: the processor's own description or render.
bool runReference (const juce::StringArray& args)
{
    juce::ChildProcess child;
    juce::StringArray command { TAVIK_HOST_REFERENCE };
    command.addArray (args);

    if (! child.start (command, juce::ChildProcess::wantStdErr))
        return false;

    const auto errors = child.readAllProcessOutput();
    if (! child.waitForProcessToFinish (120000) || child.getExitCode() != 0)
    {
        ADD_FAILURE() << "reference failed: " << errors;
        return false;
    }
    return true;
}

std::unique_ptr<juce::XmlElement> referenceDescription()
{
    const juce::TemporaryFile file (".xml");
    if (! runReference ({ "describe", file.getFile().getFullPathName() }))
        return nullptr;
    return juce::parseXML (file.getFile());
}

tavhosts::Render referenceRender (double rate, int block, int program, const juce::StringArray& overrides = {})
{
    const juce::TemporaryFile file (".raw");
    juce::StringArray args { "render", file.getFile().getFullPathName(), juce::String (rate), juce::String (block), juce::String (program) };
    args.addArray (overrides);

    tavhosts::Render out;
    if (! runReference (args))
        return out;

    juce::MemoryBlock data;
    file.getFile().loadFileAsData (data);
    const size_t n = data.getSize() / sizeof (float) / 2;
    const auto* samples = static_cast<const float*> (data.getData());
    out.left.assign (samples, samples + n);
    out.right.assign (samples + n, samples + 2 * n);
    return out;
}

double rms (const tavhosts::Render& r)
{
    double sum = 0.0;
    for (size_t i = 0; i < r.left.size(); ++i)
        sum += (double) r.left[i] * r.left[i] + (double) r.right[i] * r.right[i];
    return r.left.empty() ? 0.0 : std::sqrt (sum / (2.0 * (double) r.left.size()));
}

float maxDifference (const tavhosts::Render& a, const tavhosts::Render& b)
{
    if (a.left.size() != b.left.size() || a.left.empty())
        return INFINITY;

    float worst = 0.0f;
    for (size_t i = 0; i < a.left.size(); ++i)
        worst = std::max ({ worst, std::abs (a.left[i] - b.left[i]), std::abs (a.right[i] - b.right[i]) });
    return worst;
}

// Where two renders part, for the failure message.
std::string firstDifference (const tavhosts::Render& a, const tavhosts::Render& b)
{
    for (size_t i = 0; i < std::min (a.left.size(), b.left.size()); ++i)
        if (std::abs (a.left[i] - b.left[i]) > 1e-5f || std::abs (a.right[i] - b.right[i]) > 1e-5f)
            return "first difference at sample " + std::to_string (i) + ": " + std::to_string (a.left[i]) + " against "
                   + std::to_string (b.left[i]);
    return "lengths " + std::to_string (a.left.size()) + " and " + std::to_string (b.left.size());
}

// The hosted parameter named like the table row ("AMP Chorus").
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const tav::ParamInfo& row)
{
    const auto name = juce::String (row.section) + " " + row.name;
    for (auto* p : plugin.getParameters())
        if (p->getName (1024) == name)
            return p;
    return nullptr;
}

juce::StringArray choiceLabels (const tav::ParamInfo& row)
{
    return juce::StringArray::fromTokens (row.choices, "|", "");
}

// The host's index of a factory program: LV2 presets carry no order, so hosts list them in
// their own; programs are matched by name.
int hostProgram (juce::AudioPluginInstance& plugin, int bankIndex)
{
    const juce::String name (tav::presets()[(size_t) bankIndex].name);
    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        if (plugin.getProgramName (i) == name)
            return i;
    ADD_FAILURE() << "no program named " << name;
    return -1;
}

// Lets the hosted plug-in's controller catch up with its processor, as a host's message
// loop would between blocks.
void pumpMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

class HostFormat : public ::testing::TestWithParam<Format>
{
};

TEST_P (HostFormat, ParametersAreThoseOfTheProcessor)
{
    const auto format = GetParam();
    auto plugin = load (format);
    ASSERT_NE (plugin, nullptr);
    const auto reference = referenceDescription();
    ASSERT_NE (reference, nullptr);
    int referenceParams = 0;
    for (auto* e : reference->getChildWithTagNameIterator ("param"))
        referenceParams += e != nullptr ? 1 : 0;
    ASSERT_EQ (referenceParams, tav::numParams);

    const auto* table = tav::paramTable();

    // Exactly the 38 parameters; a host adds its own besides (a VST3 host the program,
    // the bypass and its controller stand-ins, an LV2 host the "enabled" port).
    juce::Array<juce::AudioProcessorParameter*> hosted;
    for (auto* p : plugin->getParameters())
        for (int i = 0; i < tav::numParams; ++i)
            if (p->getName (1024) == juce::String (table[i].section) + " " + table[i].name)
                hosted.add (p);
    ASSERT_EQ (hosted.size(), tav::numParams);

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        const auto* ref = reference->getChildElement (i);
        // A VST3 host lists them in table order; LV2 parameters are unordered properties.
        auto* p = format == Format::vst3 ? hosted[i] : findParameter (*plugin, row);
        SCOPED_TRACE (row.id);

        EXPECT_EQ (p->getName (1024), juce::String (row.section) + " " + row.name);
        EXPECT_EQ (p->getName (1024), ref->getStringAttribute ("name"));

        auto* hostedWithId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p);
        ASSERT_NE (hostedWithId, nullptr);
        const auto id = hostedWithId->getParameterID();

        if (format == Format::vst3)
        {
            // The VST3 parameter number is derived from the id text.
            const auto expected = (juce::uint32) juce::String (row.id).hashCode() & 0x7fffffffu;
            EXPECT_EQ (id, juce::String (expected));
        }
        else
        {
            EXPECT_TRUE (id.endsWith (juce::String (":") + row.id)) << id;
        }

        const bool isChoice = row.choices != nullptr;
        EXPECT_EQ (p->isDiscrete(), isChoice);

        if (format == Format::vst3)
        {
            // The plug-in formats its own values; the host passes them through.
            EXPECT_EQ (p->getText (0.0f, 1024), ref->getStringAttribute ("text0"));
            EXPECT_EQ (p->getText (0.5f, 1024), ref->getStringAttribute ("textMid"));
            EXPECT_EQ (p->getText (1.0f, 1024), ref->getStringAttribute ("text1"));
            EXPECT_NEAR (p->getDefaultValue(), ref->getDoubleAttribute ("default"), 1e-6);
            if (isChoice)
            {
                EXPECT_EQ (p->getNumSteps(), choiceLabels (row).size());
            }
            else
            {
                // The ends of the range, as the table gives them.
                EXPECT_EQ (p->getText (0.0f, 1024), juce::String (tav::formatValue (row, row.minValue)));
                EXPECT_EQ (p->getText (1.0f, 1024), juce::String (tav::formatValue (row, row.maxValue)));
            }
        }
        else
        {
            // An LV2 host knows the plain range, the default and the labels of each choice;
            // it maps its normalised values linearly onto the plain range.
            if (isChoice)
            {
                const auto labels = choiceLabels (row);
                const auto last = (float) (labels.size() - 1);
                ASSERT_EQ (p->getNumSteps(), labels.size());
                EXPECT_EQ (p->getText (p->getDefaultValue(), 1024), labels[(int) row.defaultValue]);
                for (int k = 0; k < labels.size(); ++k)
                {
                    EXPECT_EQ (p->getText ((float) k / last, 1024), labels[k]) << "index " << k;
                    EXPECT_NEAR (p->getValueForText (labels[k]), (float) k / last, 1e-6) << labels[k];
                }
            }
            else
            {
                EXPECT_FLOAT_EQ (p->getText (0.0f, 1024).getFloatValue(), row.minValue);
                EXPECT_FLOAT_EQ (p->getText (1.0f, 1024).getFloatValue(), row.maxValue);
                EXPECT_NEAR (p->getText (p->getDefaultValue(), 1024).getFloatValue(), row.defaultValue,
                    1e-4 * (row.maxValue - row.minValue));
            }
        }
    }
}

TEST_P (HostFormat, ProgramsAreTheFactoryPresets)
{
    auto plugin = load (GetParam());
    ASSERT_NE (plugin, nullptr);
    const auto& bank = tav::presets();

    ASSERT_EQ (plugin->getNumPrograms(), (int) bank.size());
    ASSERT_EQ (plugin->getNumPrograms(), 32);

    if (GetParam() == Format::vst3)
    {
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
            EXPECT_EQ (plugin->getProgramName (i), juce::String (bank[(size_t) i].name)) << i;
    }
    else
    {
        // LV2 presets carry no order: the same names, in the host's own order.
        juce::StringArray hosted, expected;
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
            hosted.add (plugin->getProgramName (i));
        for (const auto& preset : bank)
            expected.add (preset.name);
        hosted.sort (false);
        expected.sort (false);
        EXPECT_EQ (hosted, expected);
    }
}

TEST_P (HostFormat, RendersThePhraseAsTheProcessorDoes)
{
    const double rate = 48000.0;
    const int block = 256;

    for (const int program : { -1, 1, 16, 31 })
    {
        SCOPED_TRACE (program);
        auto plugin = load (GetParam(), rate, block);
        ASSERT_NE (plugin, nullptr);
        if (program >= 0)
            plugin->setCurrentProgram (hostProgram (*plugin, program));

        // Program -1 leaves the construction state: every parameter at its default.
        const auto hosted = tavhosts::renderPhrase (*plugin, rate, block);
        const auto direct = referenceRender (rate, block, program);

        ASSERT_EQ (hosted.left.size(), (size_t) rate);
        EXPECT_LT (maxDifference (hosted, direct), 1e-5f) << firstDifference (hosted, direct);
        EXPECT_GT (rms (hosted), 1e-3) << "the phrase must be heard";
    }
}

// The plug-in's own stored state inside a host's state. A VST3 host keeps the component's
// state as base64 text in its XML, beginning with the plug-in's block; the LV2 wrapper
// stores the plug-in's block as base64 text ("<size>.<chars>") in the host's state.
std::unique_ptr<juce::XmlElement> pluginStateInsideLv2State (const juce::MemoryBlock& hostState);

std::unique_ptr<juce::XmlElement> pluginStateInside (Format format, const juce::MemoryBlock& hostState)
{
    if (format == Format::lv2)
        return pluginStateInsideLv2State (hostState);

    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock block;
    if (component == nullptr || ! block.fromBase64Encoding (component->getAllSubText().trim()))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

std::unique_ptr<juce::XmlElement> pluginStateInsideLv2State (const juce::MemoryBlock& hostState)
{
    const auto text = hostState.toString();
    for (int start = text.indexOfChar ('"'); start >= 0; start = text.indexOfChar (start + 1, '"'))
    {
        const int end = text.indexOfChar (start + 1, '"');
        if (end < 0)
            break;

        const auto candidate = text.substring (start + 1, end);
        juce::MemoryBlock block;
        if (candidate.containsChar ('.') && block.fromBase64Encoding (candidate))
            if (auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()))
                return xml;

        start = end;
    }
    return nullptr;
}

float storedValue (const juce::XmlElement& state, const char* id)
{
    for (auto* e : state.getChildWithTagNameIterator ("PARAM"))
        if (e->getStringAttribute ("id") == id)
            return (float) e->getDoubleAttribute ("value", -1.0);
    return -1.0f;
}

TEST_P (HostFormat, StateSavedByTheHostRestoresASecondInstance)
{
    const auto format = GetParam();
    const double rate = 48000.0;
    const int block = 128;
    const auto* table = tav::paramTable();
    const int program = 7;

    auto first = load (format, rate, block);
    ASSERT_NE (first, nullptr);
    first->setCurrentProgram (hostProgram (*first, program));
    tavhosts::renderPhrase (*first, rate, block);
    pumpMessages();

    // A few edits after the program, as a user would make them (these rows are linear, so
    // the host's normalised value is the plain value's place in the range).
    const std::pair<const char*, float> edits[] { { "reso", 0.8f }, { "chorus", 3.0f }, { "volume", -19.5f }, { "arprate", 2.0f } };
    for (const auto& [id, plain] : edits)
    {
        const auto& row = table[tav::paramIndex (id)];
        findParameter (*first, row)->setValueNotifyingHost ((plain - row.minValue) / (row.maxValue - row.minValue));
    }

    // The host delivers parameter changes with the next block.
    tavhosts::renderPhrase (*first, rate, block);
    pumpMessages();

    juce::MemoryBlock state;
    first->getStateInformation (state);
    const auto saved = pluginStateInside (format, state);
    ASSERT_NE (saved, nullptr);

    // What the host saved is the program with the edits on top.
    EXPECT_EQ (saved->getIntAttribute ("program", -1), program);
    for (int i = 0; i < tav::numParams; ++i)
    {
        float expected = table[i].defaultValue;
        for (const auto& [id, v] : tav::presets()[(size_t) program].params)
            if (juce::String (id) == table[i].id)
                expected = v;
        for (const auto& [id, v] : edits)
            if (juce::String (id) == table[i].id)
                expected = v;
        EXPECT_NEAR (storedValue (*saved, table[i].id), expected, 1e-4f * (table[i].maxValue - table[i].minValue)) << table[i].id;
    }

    auto second = load (format, rate, block);
    ASSERT_NE (second, nullptr);
    second->setStateInformation (state.getData(), (int) state.getSize());
    const auto secondRender = tavhosts::renderPhrase (*second, rate, block);
    pumpMessages();

    // The second instance holds the same state and sounds like the processor given the
    // program and the same edits directly.
    juce::MemoryBlock again;
    second->getStateInformation (again);
    const auto restored = pluginStateInside (format, again);
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->getIntAttribute ("program", -1), program);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_FLOAT_EQ (storedValue (*restored, table[i].id), storedValue (*saved, table[i].id)) << table[i].id;

    const auto direct = referenceRender (rate, block, program, { "reso=0.8", "chorus=3", "volume=-19.5", "arprate=2" });
    EXPECT_LT (maxDifference (secondRender, direct), 1e-5f) << firstDifference (secondRender, direct);
    EXPECT_GT (rms (secondRender), 1e-3);
}

INSTANTIATE_TEST_SUITE_P (Formats,
    HostFormat,
    ::testing::Values (Format::vst3, Format::lv2),
    [] (const auto& suite)
    { return std::string (formatName (suite.param)); });

// An LV2 host that offers a choice parameter as a menu of its labels must select the
// choice the user picked: the description lists plain indices with their labels.
TEST (Lv2Choices, AChoicePickedByItsLabelReachesThePlugin)
{
    const double rate = 48000.0;
    const int block = 512;
    const auto* table = tav::paramTable();

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        if (row.choices == nullptr)
            continue;

        SCOPED_TRACE (row.id);
        const auto labels = choiceLabels (row);

        for (int k = 0; k < labels.size(); ++k)
        {
            // Pick a choice other than the default where there is one.
            if (k == (int) row.defaultValue && labels.size() > 1)
                continue;

            auto plugin = load (Format::lv2, rate, block);
            ASSERT_NE (plugin, nullptr);
            auto* p = findParameter (*plugin, row);
            ASSERT_NE (p, nullptr);
            p->setValueNotifyingHost (p->getValueForText (labels[k]));
            tavhosts::renderPhrase (*plugin, rate, block);

            juce::MemoryBlock state;
            plugin->getStateInformation (state);
            const auto stored = pluginStateInside (Format::lv2, state);
            ASSERT_NE (stored, nullptr);
            EXPECT_EQ (storedValue (*stored, row.id), (float) k) << labels[k];
            break;
        }
    }

    // And the sound is that of the choice: "II" of the chorus through the host against the
    // processor set to index 2 directly.
    auto plugin = load (Format::lv2, rate, block);
    ASSERT_NE (plugin, nullptr);
    auto* chorus = findParameter (*plugin, table[tav::paramIndex ("chorus")]);
    chorus->setValueNotifyingHost (chorus->getValueForText ("II"));
    const auto hosted = tavhosts::renderPhrase (*plugin, rate, block);
    EXPECT_LT (maxDifference (hosted, referenceRender (rate, block, -1, { "chorus=2" })), 1e-5f);
}

// The description a host reads from the bundle lists each choice's plain index with its label.
TEST (Lv2Choices, TheBundleDescriptionListsPlainIndices)
{
    const auto ttl = juce::File (TAVIK_LV2_BUNDLE).getChildFile ("dsp.ttl").loadFileAsString();
    ASSERT_TRUE (ttl.isNotEmpty());
    const auto* table = tav::paramTable();
    int choiceRows = 0;

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE (row.id);
        const int start = ttl.indexOf (juce::String ("plug:") + row.id + "\n");
        ASSERT_GE (start, 0);
        const int end = ttl.indexOf (start, " .\n");
        const auto blockText = ttl.substring (start, end);

        if (row.choices == nullptr)
        {
            EXPECT_FALSE (blockText.contains ("lv2:scalePoint"));
            continue;
        }

        ++choiceRows;
        const auto labels = choiceLabels (row);
        EXPECT_TRUE (blockText.contains ("lv2:minimum 0 "));
        EXPECT_TRUE (blockText.contains ("lv2:maximum " + juce::String (labels.size() - 1)));

        int from = 0;
        for (int k = 0; k < labels.size(); ++k)
        {
            const auto point = "rdfs:label \"" + labels[k] + "\" ;\n\t\trdf:value " + juce::String (k) + " ;";
            const int at = blockText.indexOf (from, point);
            EXPECT_GE (at, 0) << labels[k] << " is not listed as " << k;
            from = juce::jmax (from, at);
        }
    }
    EXPECT_EQ (choiceRows, 12);
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
