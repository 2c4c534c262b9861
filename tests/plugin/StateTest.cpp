// Programs and the stored state, through the real processor's framework interface.
#include "plugin/SableProcessor.h"
#include "presets/Presets.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

const tav::ParamInfo& row (int i)
{
    return tav::paramTable()[i];
}

float plainValue (SableProcessor& p, const char* id)
{
    return p.parameters.getRawParameterValue (id)->load();
}

std::vector<float> allValues (SableProcessor& p)
{
    std::vector<float> values;

    for (int i = 0; i < tav::numParams; ++i)
        values.push_back (plainValue (p, row (i).id));

    return values;
}

void setPlain (SableProcessor& p, const char* id, float value)
{
    auto* param = p.parameters.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

// Moves every parameter away from its default, to the top of its range.
void setAllToMaximum (SableProcessor& p)
{
    for (int i = 0; i < tav::numParams; ++i)
        setPlain (p, row (i).id, row (i).maxValue);
}

// Skewed ranges lose a little precision through the 0..1 form.
bool nearlyEqual (float a, float b)
{
    return std::abs (a - b) <= 1.0e-5f * std::max (1.0f, std::max (std::abs (a), std::abs (b)));
}

float expectedAfterPreset (int index, int r)
{
    float value = row (r).defaultValue;

    for (const auto& [id, v] : tav::presets()[(size_t) index].params)
        if (std::strcmp (id, row (r).id) == 0)
            value = v;

    return value;
}

juce::MemoryBlock saveState (SableProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

std::string xmlTextOf (const juce::MemoryBlock& block)
{
    return std::string (static_cast<const char*> (block.getData()) + 8, block.getSize() - 9);
}

// A block in the stored form around any text, with the length field set correctly.
juce::MemoryBlock blockWithText (const std::string& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) text.size());
    out.write (text.data(), text.size());
    out.writeByte (0);
    return block;
}

std::string replaceAll (std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = s.find (from); pos != std::string::npos; pos = s.find (from, pos + to.size()))
        s.replace (pos, from.size(), to);

    return s;
}

// Replaces the value attribute of one PARAM element in a saved text.
std::string withParamValue (const std::string& text, const std::string& id, const std::string& value)
{
    const auto key = "id=\"" + id + "\" value=\"";
    const auto start = text.find (key);
    EXPECT_NE (start, std::string::npos) << id;

    if (start == std::string::npos)
        return text;

    const auto valueStart = start + key.size();
    const auto valueEnd = text.find ('"', valueStart);
    return text.substr (0, valueStart) + value + text.substr (valueEnd);
}

int countOf (const std::string& text, const std::string& what)
{
    int n = 0;

    for (size_t pos = text.find (what); pos != std::string::npos; pos = text.find (what, pos + 1))
        ++n;

    return n;
}

// Every parameter finite and inside its range: what any accepted block must leave behind.
void expectAllInRange (SableProcessor& p, const std::string& context)
{
    for (int i = 0; i < tav::numParams; ++i)
    {
        const float v = plainValue (p, row (i).id);
        ASSERT_TRUE (std::isfinite (v)) << row (i).id << " after " << context;
        ASSERT_GE (v, row (i).minValue) << row (i).id << " after " << context;
        ASSERT_LE (v, row (i).maxValue) << row (i).id << " after " << context;
    }
}

struct CountingListener : juce::AudioProcessorListener
{
    std::vector<int> changed;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { changed.push_back (index); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};

// A processor in a distinctive state (a preset, an edited parameter, a program number) that
// every refused block must leave exactly as it is.
struct StateTest : testing::Test
{
    std::unique_ptr<SableProcessor> processor = std::make_unique<SableProcessor>();
    std::vector<float> before;

    void SetUp() override
    {
        processor->setCurrentProgram (12);
        setPlain (*processor, "cutoff", 777.0f);
        setPlain (*processor, "arphold", 1.0f);
        before = allValues (*processor);
    }

    void expectUnchanged (const std::string& context)
    {
        EXPECT_EQ (processor->getCurrentProgram(), 12) << context;
        const auto now = allValues (*processor);

        for (int i = 0; i < tav::numParams; ++i)
            EXPECT_EQ (now[(size_t) i], before[(size_t) i]) << row (i).id << " after " << context;
    }

    void load (const juce::MemoryBlock& block)
    {
        processor->setStateInformation (block.getData(), (int) block.getSize());
    }

    // A saved block of another processor: preset 20 with two edits, program 20.
    static juce::MemoryBlock otherState()
    {
        SableProcessor source;
        source.setCurrentProgram (20);
        setPlain (source, "cutoff", 1234.5f);
        setPlain (source, "volume", 3.5f);
        return saveState (source);
    }
};

} // namespace

TEST (Programs, NamesAndBounds)
{
    SableProcessor p;
    EXPECT_EQ (p.getNumPrograms(), 32);
    EXPECT_EQ (p.getCurrentProgram(), 0);

    const struct
    {
        int index;
        const char* name;
    } cases[] = { { 0, "Init" }, { 1, "Pocket Bass" }, { 30, "Space Siren" }, { 31, "Laser Tom" },
        { -1, "" }, { 32, "" }, { std::numeric_limits<int>::min(), "" }, { std::numeric_limits<int>::max(), "" } };

    for (const auto& c : cases)
        EXPECT_EQ (p.getProgramName (c.index), juce::String (c.name)) << c.index;

    p.changeProgramName (1, "Renamed");
    EXPECT_EQ (p.getProgramName (1), juce::String ("Pocket Bass"));
}

TEST (Programs, EveryPresetDefinesEveryParameter)
{
    SableProcessor p;

    for (int k = 0; k < p.getNumPrograms(); ++k)
    {
        // Start far from any preset, Hold on included, so nothing can pass by staying put.
        setAllToMaximum (p);
        p.setCurrentProgram (k);
        EXPECT_EQ (p.getCurrentProgram(), k);

        for (int r = 0; r < tav::numParams; ++r)
        {
            const float expected = expectedAfterPreset (k, r);
            EXPECT_TRUE (nearlyEqual (plainValue (p, row (r).id), expected))
                << p.getProgramName (k) << ": " << row (r).id << " is " << plainValue (p, row (r).id) << ", expected " << expected;
            EXPECT_EQ (p.rawValues[(size_t) r]->load(), plainValue (p, row (r).id));
        }
    }
}

TEST (Programs, InitRestoresDefaultsAndSpaceSirenSetsItsEcho)
{
    SableProcessor p;
    p.setCurrentProgram (31);
    p.setCurrentProgram (0);

    for (int r = 0; r < tav::numParams; ++r)
        EXPECT_TRUE (nearlyEqual (plainValue (p, row (r).id), row (r).defaultValue)) << row (r).id;

    setPlain (p, "reso", 0.9f);
    setPlain (p, "rmix", 0.8f);
    p.setCurrentProgram (30);
    EXPECT_EQ (plainValue (p, "dsync"), 0.0f);
    EXPECT_TRUE (nearlyEqual (plainValue (p, "dfb"), 0.55f));
    EXPECT_TRUE (nearlyEqual (plainValue (p, "reso"), 0.2f));
    EXPECT_TRUE (nearlyEqual (plainValue (p, "ea"), 0.005f));
    EXPECT_EQ (plainValue (p, "rmix"), 0.0f);
}

TEST (Programs, ChangesGoThroughTheHost)
{
    SableProcessor p;
    CountingListener listener;
    p.addListener (&listener);
    p.setCurrentProgram (7);
    p.removeListener (&listener);

    // Every one of the 38 parameters is reported to the host, once, in table order.
    ASSERT_EQ (listener.changed.size(), (size_t) tav::numParams);

    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (listener.changed[(size_t) i], i);
}

TEST_F (StateTest, InvalidProgramNumbersChangeNothing)
{
    for (int index : { 32, 33, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max() })
    {
        processor->setCurrentProgram (index);
        expectUnchanged ("setCurrentProgram (" + std::to_string (index) + ")");
    }
}

TEST_F (StateTest, EditsKeepTheProgramNumber)
{
    processor->setCurrentProgram (5);
    setPlain (*processor, "reso", 0.66f);
    EXPECT_EQ (processor->getCurrentProgram(), 5);
    EXPECT_NE (xmlTextOf (saveState (*processor)).find ("program=\"5\""), std::string::npos);
}

TEST_F (StateTest, SavedBlockLayout)
{
    const auto block = saveState (*processor);
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());
    ASSERT_GT (block.getSize(), 9u);

    EXPECT_EQ (bytes[0], 0x56);
    EXPECT_EQ (bytes[1], 0x43);
    EXPECT_EQ (bytes[2], 0x32);
    EXPECT_EQ (bytes[3], 0x21);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto text = xmlTextOf (block);
    EXPECT_EQ (text.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Tavik ", 0), 0u) << text;
    EXPECT_EQ (text.find ('\n'), std::string::npos);
    EXPECT_EQ (text.find ('\0'), std::string::npos);
    EXPECT_NE (text.find ("program=\"12\""), std::string::npos);
    EXPECT_EQ (countOf (text, "<PARAM "), tav::numParams);

    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_NE (text.find ("id=\"" + std::string (row (i).id) + "\""), std::string::npos) << row (i).id;

    // The program number lives on the saved copy only.
    EXPECT_FALSE (processor->parameters.state.hasProperty ("program"));
}

TEST_F (StateTest, RoundTripIntoAnotherInstance)
{
    const auto block = otherState();
    SableProcessor source;
    source.setStateInformation (block.getData(), (int) block.getSize());

    load (block);
    EXPECT_EQ (processor->getCurrentProgram(), 20);

    for (int r = 0; r < tav::numParams; ++r)
        EXPECT_EQ (plainValue (*processor, row (r).id), plainValue (source, row (r).id)) << row (r).id;

    EXPECT_TRUE (nearlyEqual (plainValue (*processor, "cutoff"), 1234.5f));
    EXPECT_TRUE (nearlyEqual (plainValue (*processor, "volume"), 3.5f));
    EXPECT_EQ (plainValue (*processor, "arphold"), 0.0f);

    // Saved again, the block is the same bytes.
    EXPECT_EQ (saveState (*processor), saveState (source));
}

TEST_F (StateTest, ElementsWithoutValuesLoadTheSameIntoAnyInstance)
{
    // One element lost its value attribute and one element is missing: what the block leaves
    // open must be written into the next saved block, so that it loads the same everywhere.
    const auto base = xmlTextOf (otherState());
    auto text = replaceAll (base, "<PARAM id=\"lrate\" value=", "<PARAM id=\"lrate\" vclue=");
    text = replaceAll (text, "<PARAM id=\"cutoff\"", "<PARAM id=\"iutoff\"");
    ASSERT_NE (text, base);

    load (blockWithText (text));
    ASSERT_EQ (processor->getCurrentProgram(), 20);
    const auto saved = saveState (*processor);

    SableProcessor other;
    setPlain (other, "lrate", 0.5f);
    setPlain (other, "cutoff", 99.0f);
    other.setStateInformation (saved.getData(), (int) saved.getSize());

    for (int r = 0; r < tav::numParams; ++r)
        EXPECT_EQ (plainValue (other, row (r).id), plainValue (*processor, row (r).id)) << row (r).id;
}

TEST_F (StateTest, AcceptedVariants)
{
    const auto base = xmlTextOf (otherState());

    struct Case
    {
        const char* what;
        std::string text;
        int program;
        const char* id;
        float value;
    };

    const Case cases[] = {
        { "lower-case root tag", replaceAll (replaceAll (base, "<Tavik ", "<tavik "), "</Tavik>", "</tavik>"), 20, "cutoff", 1234.5f },
        { "program 40", replaceAll (base, "program=\"20\"", "program=\"40\""), 40, "cutoff", 1234.5f },
        { "no program", replaceAll (base, "program=\"20\"", ""), 0, "cutoff", 1234.5f },
        { "negative program", replaceAll (base, "program=\"20\"", "program=\"-3\""), -3, "cutoff", 1234.5f },
        { "huge program", replaceAll (base, "program=\"20\"", "program=\"99999999999999999999\""), std::numeric_limits<int>::max(), "cutoff", 1234.5f },
        { "plus-signed program", replaceAll (base, "program=\"20\"", "program=\"+5\""), 0, "cutoff", 1234.5f },
        { "program with blanks and a fraction", replaceAll (base, "program=\"20\"", "program=\" 7.9\""), 7, "cutoff", 1234.5f },
        { "cutoff above its range", withParamValue (base, "cutoff", "1e9"), 20, "cutoff", 20000.0f },
        { "volume below its range", withParamValue (base, "volume", "-1000"), 20, "volume", -30.0f },
        { "choice beyond its labels", withParamValue (base, "chorus", "17"), 20, "chorus", 3.0f },
        { "exponent form", withParamValue (base, "reso", "2.5e-1"), 20, "reso", 0.25f },
        { "unknown id, cutoff missing", replaceAll (base, "id=\"cutoff\"", "id=\"nosuch\""), 20, "cutoff", 2500.0f },
        { "blanks after the root", base + "\n  ", 20, "cutoff", 1234.5f },
    };

    for (const auto& c : cases)
    {
        SetUp();
        load (blockWithText (c.text));
        EXPECT_EQ (processor->getCurrentProgram(), c.program) << c.what;
        EXPECT_TRUE (nearlyEqual (plainValue (*processor, c.id), c.value)) << c.what << ": " << plainValue (*processor, c.id);
        EXPECT_EQ (plainValue (*processor, "arphold"), 0.0f) << c.what << ": the block was not applied";
        expectAllInRange (*processor, c.what);
    }

    // An accepted block becomes the live state as it stands: saved again, it gives the same
    // bytes, whatever letter case its root tag used and wherever its program number stood.
    const std::string asStored[] = {
        base,
        replaceAll (replaceAll (base, "<Tavik ", "<TAVIK "), "</Tavik>", "</TAVIK>"),
        replaceAll (replaceAll (base, "<Tavik ", "<tavik "), "</Tavik>", "</tavik>"),
        replaceAll (base, "program=\"20\"", "program=\"20\" extra=\"kept\""),
        replaceAll (base, "program=\"20\"", "extra=\"kept\" program=\"20\""),
    };

    for (const auto& text : asStored)
    {
        SetUp();
        load (blockWithText (text));
        EXPECT_EQ (processor->getCurrentProgram(), 20) << text;
        EXPECT_EQ (xmlTextOf (saveState (*processor)), text);
    }

    // A later program choice is what the next saved block stores.
    processor->setCurrentProgram (3);
    EXPECT_NE (xmlTextOf (saveState (*processor)).find ("program=\"3\""), std::string::npos);
}

// A block saved by a later version, or touched by a user or another tool, loads whenever it
// safely can: every known value is applied, and what this version does not know is kept and
// saved back, in a block that loads again to the same values.
TEST_F (StateTest, LaterVersionBlocksLoadAndKeepWhatTheyDoNotKnow)
{
    const auto base = xmlTextOf (otherState());
    const auto beforeTheEnd = [&] (const std::string& what)
    { return replaceAll (base, "</Tavik>", what + "</Tavik>"); };

    struct Case
    {
        const char* what;
        std::string text;
        std::vector<std::string> keptInTheSavedText;
        const char* id;
        float value;
    };
    const Case cases[] = {
        { "an extra child", beforeTheEnd ("<UI scale=\"1.5\"/>"), { "<UI scale=\"1.5\"/>" }, "cutoff", 1234.5f },
        { "an extra child before the parameters", replaceAll (base, "<PARAM id=\"arp\"", "<UI scale=\"1.5\"/><PARAM id=\"arp\""),
            { "<UI scale=\"1.5\"/>" }, "volume", 3.5f },
        { "an extra root attribute", replaceAll (base, "<Tavik ", "<Tavik version=\"2.0\" "), { "version=\"2.0\"" }, "cutoff", 1234.5f },
        { "an unknown parameter id", beforeTheEnd ("<PARAM id=\"shimmer\" value=\"0.7\"/>"), { "<PARAM id=\"shimmer\" value=\"0.7\"/>" },
            "cutoff", 1234.5f },
        { "an extra attribute on a known parameter", replaceAll (base, "id=\"cutoff\"", "id=\"cutoff\" locked=\"1\""),
            { "locked=\"1\"" }, "cutoff", 1234.5f },
        { "nested children", beforeTheEnd ("<UI><PANEL name=\"main\"><KNOB id=\"x\"/></PANEL></UI>"),
            { "<UI><PANEL name=\"main\"><KNOB id=\"x\"/></PANEL></UI>" }, "volume", 3.5f },
        { "a nested element that looks like a parameter", beforeTheEnd ("<UI><PARAM id=\"cutoff\" value=\"nan\"/></UI>"),
            { "<UI><PARAM id=\"cutoff\" value=\"nan\"/></UI>" }, "cutoff", 1234.5f },
        { "a child of another tag with a parameter's id", replaceAll (base, "<PARAM id=\"reso\"", "<PARAMS id=\"reso\""),
            { "<PARAMS id=\"reso\"" }, "cutoff", 1234.5f },
        { "text inside a child", beforeTheEnd ("<NOTE author=\"me\">my favourite</NOTE>"), { "<NOTE author=\"me\"/>" }, "cutoff", 1234.5f },
        { "comments after the root", base + "<!-- saved by hand --> <!-- twice -->", {}, "cutoff", 1234.5f },
        { "a comment inside", beforeTheEnd ("<!-- more to come -->"), {}, "volume", 3.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SetUp();
        const auto block = blockWithText (c.text);
        EXPECT_EQ (processor->restoreState (block.getData(), (int) block.getSize()), juce::String());
        EXPECT_EQ (processor->getCurrentProgram(), 20);
        EXPECT_TRUE (nearlyEqual (plainValue (*processor, c.id), c.value)) << plainValue (*processor, c.id);
        EXPECT_EQ (plainValue (*processor, "arphold"), 0.0f) << "the block was not applied";
        expectAllInRange (*processor, c.what);

        const auto saved = saveState (*processor);
        const auto savedText = xmlTextOf (saved);
        for (const auto& kept : c.keptInTheSavedText)
            EXPECT_NE (savedText.find (kept), std::string::npos) << kept << " is missing from " << savedText;

        // The saved block loads to the same values and saves to the same bytes again.
        SableProcessor other;
        EXPECT_EQ (other.restoreState (saved.getData(), (int) saved.getSize()), juce::String());
        EXPECT_EQ (allValues (other), allValues (*processor));
        EXPECT_EQ (other.getCurrentProgram(), 20);
        EXPECT_EQ (xmlTextOf (saveState (other)), savedText);
    }
}

// A host reopening a song may send the program it remembers right after the state: the
// restored tweaks win over that program. A program chosen later still applies, and so does
// another program at any time.
TEST_F (StateTest, TheRecordedProgramSentAgainAfterARestoreKeepsTheTweaks)
{
    const auto block = otherState(); // program 20 with cutoff 1234.5 and volume 3.5
    load (block);
    processor->setCurrentProgram (20);
    EXPECT_TRUE (nearlyEqual (plainValue (*processor, "cutoff"), 1234.5f)) << "the restored tweak was lost";
    EXPECT_TRUE (nearlyEqual (plainValue (*processor, "volume"), 3.5f));

    // Once the host has played on, choosing the same program applies it.
    processor->prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    for (int i = 0; i < 20; ++i)
        processor->processBlock (buffer, midi);
    processor->setCurrentProgram (20);
    EXPECT_TRUE (nearlyEqual (plainValue (*processor, "cutoff"), expectedAfterPreset (20, tav::paramIndex ("cutoff"))));

    // Another program applies at once, even right after a restore.
    load (block);
    processor->setCurrentProgram (3);
    EXPECT_EQ (processor->getCurrentProgram(), 3);
    EXPECT_TRUE (nearlyEqual (plainValue (*processor, "volume"), expectedAfterPreset (3, tav::paramIndex ("volume"))));
}

TEST_F (StateTest, LengthFieldIsASignedCountLimitedToTheBytesPresent)
{
    auto block = otherState();
    auto* bytes = static_cast<juce::uint8*> (block.getData());

    // A length field read as a signed count: beyond the block is limited to the bytes
    // present; zero or negative is no text, and the block changes nothing.
    struct Case
    {
        juce::uint32 length;
        bool accepted;
    };
    for (const auto c : { Case { (juce::uint32) block.getSize(), true }, Case { 0x7fffffffu, true },
             Case { 0x80000000u, false }, Case { 0xffffffffu, false }, Case { 0u, false } })
    {
        SetUp();
        bytes[4] = (juce::uint8) (c.length & 0xff);
        bytes[5] = (juce::uint8) ((c.length >> 8) & 0xff);
        bytes[6] = (juce::uint8) ((c.length >> 16) & 0xff);
        bytes[7] = (juce::uint8) ((c.length >> 24) & 0xff);
        load (block);
        if (! c.accepted)
        {
            expectUnchanged ("length field " + std::to_string (c.length));
            continue;
        }
        EXPECT_EQ (processor->getCurrentProgram(), 20) << c.length;
        EXPECT_TRUE (nearlyEqual (plainValue (*processor, "cutoff"), 1234.5f)) << c.length;
    }
}

TEST_F (StateTest, RefusedBlocksChangeNothing)
{
    const auto good = otherState();
    const auto base = xmlTextOf (good);

    std::vector<std::pair<std::string, juce::MemoryBlock>> cases;
    cases.push_back ({ "4 bytes", juce::MemoryBlock (good.getData(), 4) });
    cases.push_back ({ "8 bytes", juce::MemoryBlock (good.getData(), 8) });
    cases.push_back ({ "header and zero byte only", juce::MemoryBlock (good.getData(), 9) });

    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData())[0] = 'W';
    cases.push_back ({ "wrong magic", wrongMagic });

    auto zeroLength = good;
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);
    cases.push_back ({ "length 0", zeroLength });

    cases.push_back ({ "XML cut short", juce::MemoryBlock (good.getData(), good.getSize() / 2) });
    cases.push_back ({ "wrong root tag", blockWithText (replaceAll (replaceAll (base, "<Tavik ", "<Other "), "</Tavik>", "</Other>")) });
    cases.push_back ({ "not XML", blockWithText ("hello, world") });
    cases.push_back ({ "empty text", blockWithText ("") });
    cases.push_back ({ "invalid UTF-8", blockWithText (replaceAll (base, "program=\"20\"", "program=\"20\" x=\"\xc3\x28\"")) });
    cases.push_back ({ "UTF-8 lead byte at the end", blockWithText (base + "\xf0") });
    cases.push_back ({ "an overlong UTF-8 form in a tag",
        blockWithText (replaceAll (base, "<PARAM id=\"dmix\"", "<PAR\xc1\xb2 id=\"dmix\"")) });
    cases.push_back ({ "an overlong three-byte form", blockWithText (replaceAll (base, "program=\"20\"", "program=\"20\" x=\"\xe0\x80\xaf\"")) });
    cases.push_back ({ "a UTF-16 surrogate", blockWithText (replaceAll (base, "program=\"20\"", "program=\"20\" x=\"\xed\xa0\x80\"")) });

    for (const char* bad : { "nan", "NaN", "inf", "-inf", "1e999", "-1e999", "abc", "", "12abc", "0x10", "1..2", "--1", "e5" })
    {
        cases.push_back ({ std::string ("cutoff value '") + bad + "'", blockWithText (withParamValue (base, "cutoff", bad)) });
        cases.push_back ({ std::string ("chorus value '") + bad + "'", blockWithText (withParamValue (base, "chorus", bad)) });
    }

    cases.push_back ({ "a processing instruction followed by text",
        blockWithText (replaceAll (base, "</Tavik>", "<?pi x?> text</Tavik>")) });
    cases.push_back ({ "a second declaration",
        blockWithText (replaceAll (base, "</Tavik>", "<?xml version=\"1.0\"?></Tavik>")) });
    cases.push_back ({ "text before the declaration", blockWithText ("x" + base) });

    // A second element with a parameter's id also reaches that parameter.
    cases.push_back ({ "second element with a nan",
        blockWithText (replaceAll (base, "</Tavik>", "<EXTRA id=\"reso\" value=\"nan\"/></Tavik>")) });

    std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Tavik program=\"3\">";
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    cases.push_back ({ "200000 nested elements", blockWithText (deep) });

    const std::string entities = "<?xml version=\"1.0\"?><!DOCTYPE Tavik [<!ENTITY a \"&a;&a;\">]><Tavik program=\"&a;\"/>";
    cases.push_back ({ "self-referring entity", blockWithText (entities) });

    std::string many = replaceAll (base, "</Tavik>", "");
    for (int i = 0; i < 5000; ++i)
        many += "<PARAM id=\"x\" value=\"1\"/>";
    cases.push_back ({ "enormous element count", blockWithText (many + "</Tavik>") });

    cases.push_back ({ "a later version's child with a nan for a parameter",
        blockWithText (replaceAll (base, "</Tavik>", "<UI id=\"cutoff\" value=\"nan\"/></Tavik>")) });
    cases.push_back ({ "a comment cut short after the root", blockWithText (base + "<!-- saved by") });

    // An element that names an attribute twice is not well-formed XML; the parser refuses it.
    cases.push_back ({ "a value named twice",
        blockWithText (replaceAll (base, "id=\"cutoff\" value=\"1234.5\"", "id=\"cutoff\" value=\"1234.5\" value=\"99\"")) });
    cases.push_back ({ "the program named twice", blockWithText (replaceAll (base, "program=\"20\"", "program=\"20\" program=\"3\"")) });
    std::string deep33 = replaceAll (base, "</Tavik>", "");
    for (int i = 0; i < 33; ++i)
        deep33 += "<a>";
    for (int i = 0; i < 33; ++i)
        deep33 += "</a>";
    cases.push_back ({ "elements nested 34 deep", blockWithText (deep33 + "</Tavik>") });

    for (const auto& [what, block] : cases)
    {
        // Refused with one line saying why, and nothing changed.
        const auto why = processor->restoreState (block.getData(), (int) block.getSize());
        EXPECT_TRUE (why.isNotEmpty()) << what;
        EXPECT_FALSE (why.containsAnyOf ("\r\n")) << what << ": " << why;
        expectUnchanged (what);
    }

    processor->setStateInformation (nullptr, 100);
    expectUnchanged ("a null pointer");
    processor->setStateInformation (good.getData(), -5);
    expectUnchanged ("a negative size");
}

// One element carrying hundreds of thousands of attributes is refused as soon as it is read,
// without first sorting out its repeated names one by one.
TEST_F (StateTest, AnElementWithHundredsOfThousandsOfAttributesIsRefusedQuickly)
{
    const auto base = xmlTextOf (otherState());
    for (const bool repeated : { false, true })
    {
        SCOPED_TRACE (repeated ? "one name repeated" : "all names different");
        std::string attributes;
        for (int i = 0; i < 320000; ++i)
            attributes += repeated ? " a=\"" + std::to_string (i) + "\"" : " a" + std::to_string (i) + "=\"1\"";
        const auto block = blockWithText (replaceAll (base, "program=\"20\"", "program=\"20\"" + attributes));

        // Processor time, not wall time, so a busy machine does not fail it; a reader that
        // compares attribute names pairwise takes over a minute here, a linear one well under one
        // second.
        const auto start = std::clock();
        const auto why = processor->restoreState (block.getData(), (int) block.getSize());
        const double took = (double) (std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_TRUE (why.contains ("attributes")) << why;
        EXPECT_LT (took, 5.0);
        expectUnchanged ("attributes");
    }
}

TEST_F (StateTest, EveryTruncationIsRefused)
{
    const auto good = otherState();

    // Every cut that loses part of the text; only the trailing zero byte may go.
    for (size_t n = 0; n + 1 < good.getSize(); ++n)
    {
        load (juce::MemoryBlock (good.getData(), n));
        expectUnchanged ("cut to " + std::to_string (n) + " bytes");

        if (HasFailure())
            return;
    }
}

// Random damage to a real block: whatever is accepted must leave every parameter finite and in
// range, and the program must stay untouched whenever the parameters are.
TEST_F (StateTest, RandomDamageNeverLeavesBadValues)
{
    const auto good = otherState();
    std::mt19937 rng (20261217);

    auto check = [this] (const juce::MemoryBlock& block, const std::string& what)
    {
        SetUp();
        load (block);
        expectAllInRange (*processor, what);

        if (allValues (*processor) == before)
        {
            EXPECT_EQ (processor->getCurrentProgram(), 12) << what;
        }
    };

    for (int round = 0; round < 1500 && ! HasFailure(); ++round)
    {
        auto block = good;
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        const int flips = 1 + (int) (rng() % 8);

        for (int f = 0; f < flips; ++f)
            bytes[rng() % block.getSize()] ^= (juce::uint8) (1u << (rng() % 8));

        check (block, "bit flips, round " + std::to_string (round));
    }

    // Values that are not numbers, or far outside the ranges, placed at random parameters.
    const char* values[] = { "nan", "inf", "-inf", "1e38", "-1e38", "3.4e39", "0", "-0", "1", "0.5", "99999", "-99999",
        "1e-45", "2.5e+2", " 7 ", "7 7", "+", ".", "1e", "\xe2\x82\xac", "&#48;" };
    const auto base = xmlTextOf (good);

    for (int round = 0; round < 400 && ! HasFailure(); ++round)
    {
        auto text = base;

        for (int k = 0; k < 3; ++k)
            text = withParamValue (text, row ((int) (rng() % tav::numParams)).id, values[rng() % std::size (values)]);

        check (blockWithText (text), "values round " + std::to_string (round));
    }

    // Random bytes behind a correct header.
    for (int round = 0; round < 500 && ! HasFailure(); ++round)
    {
        std::string text (1 + rng() % 300, ' ');

        for (auto& c : text)
            c = (char) (rng() % 256);

        check (blockWithText (text), "random text, round " + std::to_string (round));
    }
}
