// The stored state block: what is accepted and what it sets, what is refused, how a later
// version's additions travel back, and the bytes written.

#include "instrument/StateCodec.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using tav::StoredState;

// Builds a block as the reader expects it: four magic bytes and a four-byte text length, both
// least significant byte first, then the text and a terminating zero byte. The length counts the
// text and that zero; for "ab" the block is 11 bytes and the length is 3. lengthDelta changes only
// the stated length, never the bytes, so tests can make the length disagree with the text.
std::vector<std::uint8_t> blockOf (const std::string& xml, int lengthDelta = 0)
{
    std::vector<std::uint8_t> block (8 + xml.size() + 1, 0);
    const std::uint32_t magic = 0x21324356;
    // The sum is taken in int and then cast, so a delta that takes it below zero wraps: -2 becomes
    // 4294967294.
    const auto length = (std::uint32_t) ((int) xml.size() + 1 + lengthDelta);
    for (int i = 0; i < 4; ++i)
    {
        block[(std::size_t) i] = (std::uint8_t) (magic >> (8 * i));
        block[(std::size_t) i + 4] = (std::uint8_t) (length >> (8 * i));
    }
    std::memcpy (block.data() + 8, xml.data(), xml.size());
    return block;
}

// Each parameter's default from the table in index order, the layout writeState reads values in.
std::vector<float> defaults()
{
    std::vector<float> v;
    for (int i = 0; i < tav::numParams; ++i)
        v.push_back (tav::paramTable()[i].defaultValue);
    return v;
}

float valueOf (const StoredState& s, const char* id) { return s.values[tav::paramIndex (id)]; }

// Leaves out the eight header bytes and the terminating zero, giving the text alone.
std::string textOf (const std::vector<std::uint8_t>& block) { return std::string (block.begin() + 8, block.end() - 1); }

// The writer puts exactly this declaration and one blank before the root element, which the tests
// below compare against.
const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

TEST (StateCodec, WrittenBlockHasTheFrameworkLayoutAndReadsBack)
{
    auto values = defaults();
    values[(std::size_t) tav::paramIndex ("cutoff")] = 1234.5f;
    values[(std::size_t) tav::paramIndex ("ea")] = 0.001f;
    values[(std::size_t) tav::paramIndex ("volume")] = -19.5f;
    // With no earlier tree, the writer builds the whole document from the values and the program.
    const auto block = tav::writeState (values.data(), 5, nullptr);

    ASSERT_GT (block.size(), 9u);
    EXPECT_EQ (std::string (block.begin(), block.begin() + 4), "VC2!");
    // The top byte is cast first so that shifting it by 24 cannot overflow a signed int. The
    // length is the block minus the eight header bytes and the terminating zero.
    const std::uint32_t length = block[4] | (block[5] << 8) | (block[6] << 16) | ((std::uint32_t) block[7] << 24);
    EXPECT_EQ (length, block.size() - 9);
    EXPECT_EQ (block.back(), 0);

    const auto text = textOf (block);
    EXPECT_EQ (text.rfind (header, 0), 0u) << text;
    EXPECT_EQ (text.find ('\n'), std::string::npos);
    int params = 0;
    // Starting each search one past the last find moves on, so the count is the number of PARAM
    // elements: one per parameter.
    for (auto at = text.find ("<PARAM "); at != std::string::npos; at = text.find ("<PARAM ", at + 1))
        ++params;
    EXPECT_EQ (params, tav::numParams);

    StoredState read;
    ASSERT_EQ (tav::readState (block.data(), block.size(), read), "");
    EXPECT_EQ (read.program, 5);
    // Exact equality: the written text must bring back each float bit for bit, including 1234.5
    // and -19.5.
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (read.values[i], values[(std::size_t) i]) << tav::paramTable()[i].id;
}

// The LV2 plug-in's blocks, as its own writer wrote them before the formats shared this one
// (fixtures/lv2-written.txt: a "name<tab>magic" line, then the text).
TEST (StateCodec, BlocksAreWrittenAsTheLv2PluginWroteThem)
{
    std::ifstream in (TAVIK_STATE_FIXTURES "/lv2-written.txt");
    std::vector<std::pair<std::string, std::string>> expected;
    // Reads the fixture two lines at a time and stops when either read fails. The first line holds
    // a name, a tab and the magic; the expected block is that magic followed by the second line.
    for (std::string name, text; std::getline (in, name) && std::getline (in, text);)
        expected.emplace_back (name.substr (0, name.find ('\t')), name.substr (name.find ('\t') + 1) + text);
    ASSERT_EQ (expected.size(), 5u);

    // The magic bytes plus the text; the length and the terminating zero are left out of the
    // comparison.
    const auto written = [] (const std::vector<std::uint8_t>& block)
    { return std::string (block.begin(), block.begin() + 4) + textOf (block); };

    const auto d = defaults();
    EXPECT_EQ (written (tav::writeState (d.data(), 0, nullptr)), expected[0].second) << expected[0].first;

    auto v = d;
    v[(std::size_t) tav::paramIndex ("cutoff")] = 1234.5f;
    v[(std::size_t) tav::paramIndex ("ea")] = 0.001f;
    v[(std::size_t) tav::paramIndex ("volume")] = -19.5f;
    // A third has no exact decimal form, so this fixes how many digits the writer gives a float.
    v[(std::size_t) tav::paramIndex ("reso")] = 1.0f / 3.0f;
    v[(std::size_t) tav::paramIndex ("chorus")] = 2.0f;
    EXPECT_EQ (written (tav::writeState (v.data(), 5, nullptr)), expected[1].second) << expected[1].first;

    // The table's maximum for every parameter, written with a negative program.
    for (int i = 0; i < tav::numParams; ++i)
        v[(std::size_t) i] = tav::paramTable()[i].maxValue;
    EXPECT_EQ (written (tav::writeState (v.data(), -3, nullptr)), expected[2].second) << expected[2].first;

    // Blocks with a later version's additions, read, one value changed, written back.
    const char* kept[] = {
        "<Tavik program=\"2\" mood=\"calm &amp; warm &lt;&gt; &quot;x&quot;\"><PARAM id=\"reso\" value=\"0.6\" curve=\"2\"/><MACRO id=\"m1\"><LINK to=\"cutoff\"/></MACRO><PARAM id=\"future\" value=\"1\"/></Tavik>",
        "<tavik version=\"2.1\"><UI scale=\"1.5\"><PANEL name=\"main\"/></UI><PARAM id=\"sub\"/><PARAM id=\"cutoff\" value=\"100\"/></tavik>",
    };
    // These two write back to the fourth and fifth fixture entries, with program 9 and reso
    // changed to 0.75 on the tree each was read into.
    for (int k = 0; k < 2; ++k)
    {
        StoredState s;
        const auto block = blockOf (header + kept[k]);
        ASSERT_EQ (tav::readState (block.data(), block.size(), s), "");
        s.values[tav::paramIndex ("reso")] = 0.75f;
        EXPECT_EQ (written (tav::writeState (s.values, 9, &s.tree)), expected[(std::size_t) k + 3].second) << expected[(std::size_t) k + 3].first;
    }
}

// Text is written as the framework writes it: the characters it leaves alone as they are,
// the four XML needs by name, any other by number; read back, it is the same text.
TEST (StateCodec, AttributeTextIsWrittenAsTheFrameworkWritesIt)
{
    struct Case
    {
        std::string value;
        const char* written;
    };
    // Each value, written as an attribute and read back, must come back unchanged. Multi-byte
    // UTF-8 becomes a decimal reference to its code point, so the euro sign becomes 8364. A tab
    // and a newline are written by number too, so the text keeps to one line.
    const Case cases[] {
        { "plain text, 1.5 (a-b_c+d=e?f!)", "plain text, 1.5 (a-b_c+d=e?f!)" },
        { "it's", "it's" },
        { "<&>\"", "&lt;&amp;&gt;&quot;" },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", "caf&#233; &#8364; &#127929;" },
        { "a\tb\nc", "a&#9;b&#10;c" },
        { "^`", "&#94;&#96;" },
    };

    for (const auto& c : cases)
    {
        // A tree built by hand: writeStateTree writes the tree alone, with no parameter values
        // added.
        tav::StateElement root;
        root.tag = "Tavik";
        root.attributes = { { "note", c.value } };
        const auto block = tav::writeStateTree (root);
        EXPECT_EQ (textOf (block), header + "<Tavik note=\"" + c.written + "\"/>");

        StoredState read;
        ASSERT_EQ (tav::readState (block.data(), block.size(), read), "") << c.written;
        ASSERT_NE (read.tree.attribute ("note"), nullptr);
        EXPECT_EQ (*read.tree.attribute ("note"), c.value);
    }
}

TEST (StateCodec, AcceptedBlocksSetWhatTheyName)
{
    struct Case
    {
        const char* what;
        std::string xml;
        const char* id;
        float expected;
        std::int32_t program;
    };

    // The program is read with leading blanks skipped and any fraction dropped, so " 7.9" gives 7.
    // A plus sign gives 0, and a number past the int32 range stops at 2147483647. Any child of the
    // root with an id and a value sets that parameter, whatever its tag. The last such child wins,
    // and elements deeper in are ignored, so their bad values do no harm. Every parameter a block
    // does not name keeps its default: reso 0.2, sub 0.3, cutoff 2500.
    const Case cases[] {
        { "lower-case root tag", "<tavik program=\"3\"><PARAM id=\"reso\" value=\"0.5\"/></tavik>", "reso", 0.5f, 3 },
        { "program outside the bank", "<Tavik program=\"40\"><PARAM id=\"reso\" value=\"0.5\"/></Tavik>", "reso", 0.5f, 40 },
        { "no program", "<Tavik><PARAM id=\"reso\" value=\"0.5\"/></Tavik>", "reso", 0.5f, 0 },
        { "negative program", "<Tavik program=\"-3\"/>", "reso", 0.2f, -3 },
        { "plus-signed program", "<Tavik program=\"+5\"/>", "reso", 0.2f, 0 },
        { "program with blanks and a fraction", "<Tavik program=\" 7.9\"/>", "reso", 0.2f, 7 },
        { "huge program", "<Tavik program=\"99999999999999999999\"/>", "reso", 0.2f, 2147483647 },
        { "a value beyond the range is left to the format", "<Tavik><PARAM id=\"cutoff\" value=\"99999\"/></Tavik>", "cutoff", 99999.0f, 0 },
        { "exponent form", "<Tavik><PARAM id=\"reso\" value=\"2.5e-1\"/></Tavik>", "reso", 0.25f, 0 },
        { "blanks around a value", "<Tavik><PARAM id=\"reso\" value=\" 0.5 \"/></Tavik>", "reso", 0.5f, 0 },
        { "a value too small for a float", "<Tavik><PARAM id=\"reso\" value=\"1e-999\"/></Tavik>", "reso", 0.0f, 0 },
        { "a parameter without value takes its default", "<Tavik><PARAM id=\"sub\"/></Tavik>", "sub", 0.3f, 0 },
        { "a parameter not named takes its default", "<Tavik><PARAM id=\"reso\" value=\"0.5\"/></Tavik>", "cutoff", 2500.0f, 0 },
        { "references in values", "<Tavik><PARAM id=\"reso\" value=\"&#48;.25\"/></Tavik>", "reso", 0.25f, 0 },
        { "a later version's children and attributes", "<Tavik program=\"2\" mood=\"x\"><PARAM id=\"reso\" value=\"0.6\" curve=\"2\"/><MACRO id=\"m1\" value=\"3\"><LINK to=\"cutoff\"/></MACRO></Tavik>", "reso", 0.6f, 2 },
        { "an unknown parameter id", "<Tavik><PARAM id=\"future\" value=\"nan\"/><PARAM id=\"reso\" value=\"0.1\"/></Tavik>", "reso", 0.1f, 0 },
        { "a known id under another tag", "<Tavik><MACRO id=\"reso\" value=\"0.4\"/></Tavik>", "reso", 0.4f, 0 },
        { "the last child with an id decides", "<Tavik><PARAM id=\"reso\" value=\"0.4\"/><PARAM id=\"reso\" value=\"0.7\"/></Tavik>", "reso", 0.7f, 0 },
        { "a nested element is not a parameter", "<Tavik><UI><PARAM id=\"reso\" value=\"nan\"/></UI></Tavik>", "reso", 0.2f, 0 },
        { "comments and blanks", "<!-- saved --> <Tavik program=\"1\" >\n <!-- x --> <PARAM id='reso' value='0.9' />\n</Tavik >\n<!-- after -->  ", "reso", 0.9f, 1 },
        { "text and character data inside", "<Tavik>text<![CDATA[<x>]]><PARAM id=\"reso\" value=\"0.2\">note</PARAM></Tavik>", "reso", 0.2f, 0 },
        { "a declaration naming another encoding", "<Tavik><PARAM id=\"reso\" value=\"0.3\"/></Tavik>", "reso", 0.3f, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Only this case is chosen by its name to get a declaration naming another encoding, with
        // no blank after it, in place of the usual header.
        const auto block = blockOf ((std::strcmp (c.what, "a declaration naming another encoding") == 0
                                            ? std::string ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>")
                                            : header)
                                    + c.xml);
        StoredState read;
        ASSERT_EQ (tav::readState (block.data(), block.size(), read), "");
        // Exact equality, since each expected value is what the float conversion of the text
        // gives.
        EXPECT_EQ (valueOf (read, c.id), c.expected);
        EXPECT_EQ (read.program, c.program);
    }
}

TEST (StateCodec, DamagedOrHostileBlocksAreRefusedWhole)
{
    const std::string good = "<Tavik program=\"1\"><PARAM id=\"reso\" value=\"0.5\"/></Tavik>";
    // The root and 40 nested elements, closed properly, so depth alone is why this block is
    // refused.
    std::string deep = "<Tavik>";
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    for (int i = 0; i < 40; ++i)
        deep += "</a>";
    deep += "</Tavik>";
    // 600 children that are all well formed, so their number alone is why this block is refused.
    std::string many = "<Tavik>";
    for (int i = 0; i < 600; ++i)
        many += "<PARAM id=\"x\"/>";
    many += "</Tavik>";
    // A document type declaring several entities, with the program set from one of them; any
    // document type is refused, as the cases below show.
    std::string laughs = "<!DOCTYPE Tavik [<!ENTITY a \"0123456789\">";
    for (char c = 'b'; c <= 'k'; ++c)
        laughs += std::string ("<!ENTITY ") + c + " \"" + std::string (10, '&') + "\">";
    laughs += "]><Tavik program=\"&k;\"/>";

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> block;
    };

    // A whole, well-formed block with only its first magic byte changed.
    auto otherMagic = blockOf (header + good);
    otherMagic[0] = 'X';

    // With header + good of n bytes, "length zero" states n + 1 - n - 1 = 0, and "a negative
    // length" states -2, which wraps to a huge length. "length cut short" states nine bytes fewer
    // than the text holds, while "text cut short" drops nine bytes of text and states a length
    // that matches what is left.
    const Case cases[] {
        { "four bytes", { 0x56, 0x43, 0x32, 0x21 } },
        { "header only", { 0x56, 0x43, 0x32, 0x21, 1, 0, 0, 0 } },
        { "another magic", otherMagic },
        { "length zero", blockOf (header + good, -(int) (header + good).size() - 1) },
        { "a negative length", blockOf (header + good, -(int) (header + good).size() - 3) },
        { "text cut short", blockOf ((header + good).substr (0, header.size() + good.size() - 9)) },
        { "length cut short", blockOf (header + good, -9) },
        { "empty text", blockOf ("") },
        { "not XML", blockOf ("hello, world") },
        { "another root", blockOf (header + "<Other><PARAM id=\"reso\" value=\"0.5\"/></Other>") },
        { "not a number", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"nan\"/></Tavik>") },
        { "infinite", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"1e999\"/></Tavik>") },
        { "beyond a float", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"3.4e39\"/></Tavik>") },
        { "trailing text in a value", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0.5x\"/></Tavik>") },
        { "hexadecimal", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0x10\"/></Tavik>") },
        { "an empty value", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"\"/></Tavik>") },
        { "a known id under another tag with a bad value", blockOf (header + "<Tavik><UI id=\"cutoff\" value=\"nan\"/></Tavik>") },
        { "a bad value before a good one", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"abc\"/><PARAM id=\"reso\" value=\"0.5\"/></Tavik>") },
        // The parser refuses what the framework's reader took as its first value.
        { "repeated attribute", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0.5\" value=\"0.6\"/></Tavik>") },
        { "repeated program", blockOf (header + "<Tavik program=\"1\" program=\"2\"/>") },
        { "document type", blockOf (header + "<!DOCTYPE Tavik [<!ENTITY a \"0.5\">]><Tavik><PARAM id=\"reso\" value=\"&a;\"/></Tavik>") },
        { "a document type alone", blockOf (header + "<!DOCTYPE Tavik><Tavik/>") },
        { "an external entity", blockOf (header + "<!DOCTYPE Tavik [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><Tavik program=\"&e;\"/>") },
        { "nested entities", blockOf (header + laughs) },
        { "self-referring entity", blockOf ("<?xml version=\"1.0\"?><!DOCTYPE Tavik [<!ENTITY a \"&a;&a;\">]><Tavik program=\"&a;\"/>") },
        { "unknown entity", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"&a;\"/></Tavik>") },
        { "processing instruction inside", blockOf (header + "<Tavik><?pi x?><PARAM id=\"reso\" value=\"0.5\"/></Tavik>") },
        { "processing instruction after", blockOf (header + good + "<?pi x?>") },
        { "a second declaration", blockOf (header + "<Tavik><?xml version=\"1.0\"?></Tavik>") },
        { "text before the declaration", blockOf ("x" + header + good) },
        { "mismatched closing tag", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0.5\"></Param></Tavik>") },
        { "two roots", blockOf (header + good + good) },
        { "text after the root", blockOf (header + good + "x") },
        { "a comment cut short after the root", blockOf (header + good + "<!-- saved by") },
        { "nested too deeply", blockOf (header + deep) },
        { "too many tags", blockOf (header + many) },
        { "invalid UTF-8", blockOf (header + "<Tavik a=\"\xc3\x28\"/>") },
        { "overlong UTF-8", blockOf (header + "<Tavik a=\"\xc0\xaf\"/>") },
        { "an overlong three-byte form", blockOf (header + "<Tavik a=\"\xe0\x80\xaf\"/>") },
        { "a UTF-16 surrogate", blockOf (header + "<Tavik a=\"\xed\xa0\x80\"/>") },
        { "beyond U+10FFFF", blockOf (header + "<Tavik a=\"\xf4\x90\x80\x80\"/>") },
        { "a lead byte at the end", blockOf (header + good + "\xf0") },
        { "character reference to zero", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"&#0;\"/></Tavik>") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StoredState read;
        // A value no accepted block here would give, so any write to the state by a refused block
        // shows.
        read.program = -77;
        const auto why = tav::readState (c.block.data(), c.block.size(), read);
        EXPECT_NE (why, "");
        // The reason must stay on one line.
        EXPECT_EQ (why.find_first_of ("\r\n"), std::string::npos) << why;
        EXPECT_EQ (read.program, -77) << "a refused block changes nothing";
    }

    StoredState read;
    // A null block is refused even when a size is given.
    EXPECT_NE (tav::readState (nullptr, 100, read), "");
}

// A state with hundreds of thousands of attributes on one element, or elements nested
// hundreds of thousands deep, is refused as soon as the reader reaches the limit: in time
// that grows with the block, never with the square of it. Natively a case takes a fraction of
// a second; a reader that compared every pair of names would take minutes, so the bound holds
// under an emulator and a loaded machine as well.
TEST (StateCodec, HostileSizesAreRefusedInLinearTime)
{
    // distinct names a0, a1, ... once each, repeated uses the name a every time, and deep opens
    // elements it never closes.
    std::string distinct, repeated, deep;
    for (int i = 0; i < 320000; ++i)
    {
        distinct += " a" + std::to_string (i) + "=\"1\"";
        repeated += " a=\"" + std::to_string (i) + "\"";
        deep += "<a>";
    }

    struct Case
    {
        const char* what;
        std::string xml;
        const char* reason;
    };
    // Each case must be refused with a reason containing this word. The last case's substring
    // keeps a0 to a256, 257 attributes, one past what the reader takes.
    const Case cases[] {
        { "320000 attributes", "<Tavik program=\"1\"" + distinct + "/>", "attributes" },
        { "one name 320000 times", "<Tavik program=\"1\"" + repeated + "/>", "attributes" },
        { "320000 attributes on a child", "<Tavik><PARAM id=\"reso\"" + distinct + "/></Tavik>", "attributes" },
        { "320000 nested elements", "<Tavik>" + deep, "nested" },
        { "257 attributes", "<Tavik" + distinct.substr (0, distinct.find (" a257=")) + "/>", "attributes" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto block = blockOf (header + c.xml);
        StoredState read;
        // Processor time, so a busy machine does not fail it.
        const auto start = std::clock();
        const auto why = tav::readState (block.data(), block.size(), read);
        const double took = (double) (std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_NE (why.find (c.reason), std::string::npos) << why;
        EXPECT_LT (took, 10.0);
    }

    // At the limits, a block is read.
    const auto atLimit = blockOf (header + "<Tavik" + distinct.substr (0, distinct.find (" a256=")) + "/>");
    StoredState read;
    EXPECT_EQ (tav::readState (atLimit.data(), atLimit.size(), read), "");
    EXPECT_EQ (read.tree.attributes.size(), 256u);

    std::string deepest = "<Tavik>";
    // The root plus maxDepth - 1 nested elements reaches maxDepth levels, the deepest that is
    // still read.
    for (int i = 1; i < tav::stateLimits::maxDepth; ++i)
        deepest += "<a>";
    for (int i = 1; i < tav::stateLimits::maxDepth; ++i)
        deepest += "</a>";
    const auto deepBlock = blockOf (header + deepest + "</Tavik>");
    EXPECT_EQ (tav::readState (deepBlock.data(), deepBlock.size(), read), "");
}

TEST (StateCodec, WhatALaterVersionAddedIsSavedBack)
{
    // The later version's additions here: an unknown attribute, an extra attribute on a PARAM, a
    // MACRO with a child, and a UI element carrying the sub value.
    const auto block = blockOf (header + "<Tavik program=\"2\" mood=\"calm &amp; warm\"><PARAM id=\"reso\" value=\"0.6\" curve=\"2\"/><MACRO id=\"m1\"><LINK to=\"cutoff\"/></MACRO><UI id=\"sub\" value=\"0.1\"/></Tavik>");
    StoredState read;
    ASSERT_EQ (tav::readState (block.data(), block.size(), read), "");
    // The UI element sets sub even though its tag is not PARAM.
    EXPECT_FLOAT_EQ (valueOf (read, "sub"), 0.1f);

    auto values = defaults();
    values[(std::size_t) tav::paramIndex ("reso")] = 0.75f;
    values[(std::size_t) tav::paramIndex ("sub")] = 0.5f;
    // Writes the new values over the tree read in, so everything the reader kept is written back.
    const auto again = tav::writeState (values.data(), 9, &read.tree);
    const auto text = textOf (again);

    EXPECT_NE (text.find ("mood=\"calm &amp; warm\""), std::string::npos) << text;
    // The existing element gets the new value in place and keeps its extra attribute.
    EXPECT_NE (text.find ("<PARAM id=\"reso\" value=\"0.75\" curve=\"2\"/>"), std::string::npos) << text;
    EXPECT_NE (text.find ("<MACRO id=\"m1\"><LINK to=\"cutoff\"/></MACRO>"), std::string::npos) << text;
    // The new sub value goes into the UI element that named it, and no PARAM for sub is added.
    EXPECT_NE (text.find ("<UI id=\"sub\" value=\"0.5\"/>"), std::string::npos) << text;
    EXPECT_EQ (text.find ("<PARAM id=\"sub\""), std::string::npos) << text;
    EXPECT_NE (text.find ("program=\"9\""), std::string::npos) << text;

    // Reading the block again gives back the program and every value just written.
    StoredState reread;
    ASSERT_EQ (tav::readState (again.data(), again.size(), reread), "");
    EXPECT_EQ (reread.program, 9);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (reread.values[i], values[(std::size_t) i]) << tav::paramTable()[i].id;
}

} // namespace
