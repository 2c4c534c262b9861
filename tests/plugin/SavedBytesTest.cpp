// The processor's saved blocks, byte for byte: a table of states, the texts of their blocks
// as the processor wrote them before its state went through the shared codec
// (fixtures/saved-states.txt, one "name<tab>text" a line).
#include "plugin/SableProcessor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace
{

// The parameter takes a 0..1 value, so the plain value is first mapped through the parameter's own
// range.
void setPlain (SableProcessor& p, const char* id, float value)
{
    auto* param = p.parameters.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

juce::MemoryBlock blockWithText (const std::string& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    // Writes the magic number, then a length that counts the text plus its closing zero byte, then
    // the text and that zero byte.
    out.writeInt (0x21324356);
    out.writeInt ((int) text.size() + 1);
    out.write (text.data(), text.size());
    out.writeByte (0);
    return block;
}

void loadText (SableProcessor& p, const std::string& text)
{
    const auto block = blockWithText (text);
    // An empty string back from `restoreState` means the block was accepted; otherwise the message
    // is the reason for refusing it.
    ASSERT_EQ (p.restoreState (block.getData(), (int) block.getSize()), juce::String()) << text;
}

// The declaration line that saved texts begin with, followed by a blank, as the saved form stores
// it.
const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

// A later version's block: extras at every level, attribute texts with characters the writer
// leaves alone and characters it writes as references, a parameter named without a value and
// one not named at all.
const std::string laterVersion = header
    + "<Tavik version=\"2.1\" program=\"7\" note=\"it's &lt;warm&gt; &amp; &quot;round&quot;\">"
      "<UI scale=\"1.5\" theme=\"caf\xc3\xa9 \xe2\x82\xac\" tab=\"a&#9;b\" line=\"a&#10;b\" odd=\"^`\"><PANEL name=\"main\"><KNOB id=\"x\"/></PANEL></UI>"
      "<PARAM id=\"reso\" value=\"0.25\" locked=\"1\"/><PARAM id=\"shimmer\" value=\"0.7\"/><PARAM id=\"sub\"/>"
      "<MACRO id=\"cutoff\" value=\"1500\"/></Tavik>";

struct Case
{
    std::string name;
    std::function<void (SableProcessor&)> make;
};

// Builds 37 states: a fresh instrument, each of the 32 programs, one edited program, two loads of
// the later-version block and one lower-case root. Each call builds a new list.
std::vector<Case> cases()
{
    std::vector<Case> result;
    result.push_back ({ "fresh", [] (SableProcessor&) {} });

    for (int program = 0; program < 32; ++program)
        result.push_back ({ "program " + std::to_string (program), [program] (SableProcessor& p) { p.setCurrentProgram (program); } });

    result.push_back ({ "edited", [] (SableProcessor& p)
        {
            p.setCurrentProgram (20);
            setPlain (p, "cutoff", 1234.5f);
            setPlain (p, "volume", 3.5f);
            setPlain (p, "ea", 0.001f);
            setPlain (p, "chorus", 2.0f);
        } });
    // Loads the later-version text, so its saved block shows which extras are kept and how
    // attribute characters are written back.
    result.push_back ({ "a later version's block", [] (SableProcessor& p) { loadText (p, laterVersion); } });
    result.push_back ({ "a later version's block, edited", [] (SableProcessor& p)
        {
            loadText (p, laterVersion);
            setPlain (p, "reso", 0.5f);
            setPlain (p, "cutoff", 999.0f);
        } });
    // A lower-case root with an extra attribute and a program number placed after it.
    result.push_back ({ "lower-case root, program elsewhere", [] (SableProcessor& p)
        { loadText (p, header + "<tavik extra=\"kept\" program=\"-3\"><PARAM id=\"reso\" value=\"2.5e-1\"/></tavik>"); } });
    return result;
}

std::string savedText (SableProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    const auto* bytes = static_cast<const char*> (block.getData());
    // The length field is read as little-endian and must equal the block size minus the 9 bytes of
    // magic, length and trailing zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    // Keeps the 4 magic bytes and the text, dropping the length field and the zero, so a 9 + N
    // byte block gives 4 + N characters.
    return std::string (bytes, 4) + std::string (bytes + 8, block.getSize() - 9);
}

} // namespace

TEST (SavedBytes, BlocksAreWrittenAsBefore)
{
    // Adjacent string literals join here, so `TAVIK_PLUGIN_FIXTURES` must expand to a string
    // literal.
    const std::string path = TAVIK_PLUGIN_FIXTURES "/saved-states.txt";

    std::map<std::string, std::string> expected;
    std::ifstream in (path);
    for (std::string line; std::getline (in, line);)
        expected[line.substr (0, line.find ('\t'))] = line.substr (line.find ('\t') + 1);
    // The counts must match, so each case has exactly one fixture line; a repeated name would
    // collapse into a single map entry and fail this check.
    ASSERT_EQ (expected.size(), cases().size());

    for (const auto& c : cases())
    {
        SableProcessor p;
        c.make (p);
        // Each case starts from a new processor, so earlier cases cannot leak into its saved
        // block.
        EXPECT_EQ (savedText (p), expected[c.name]) << c.name;
    }
}
