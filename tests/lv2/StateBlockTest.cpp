// The LV2 plug-in's reading and writing of the stored state block, without the framework.

#include "lv2/StateBlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using tav::lv2::StoredSound;

std::vector<std::uint8_t> blockOf (const std::string& xml, int lengthDelta = 0)
{
    std::vector<std::uint8_t> block (8 + xml.size() + 1, 0);
    const std::uint32_t magic = 0x21324356;
    const auto length = (std::uint32_t) ((int) xml.size() + 1 + lengthDelta);
    for (int i = 0; i < 4; ++i)
    {
        block[(std::size_t) i] = (std::uint8_t) (magic >> (8 * i));
        block[(std::size_t) i + 4] = (std::uint8_t) (length >> (8 * i));
    }
    std::memcpy (block.data() + 8, xml.data(), xml.size());
    return block;
}

std::vector<float> defaults()
{
    std::vector<float> v;
    for (int i = 0; i < tav::numParams; ++i)
        v.push_back (tav::paramTable()[i].defaultValue);
    return v;
}

float valueOf (const StoredSound& s, const char* id) { return s.values[tav::paramIndex (id)]; }

const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

TEST (Lv2StateBlock, WrittenBlockHasTheFrameworkLayoutAndReadsBack)
{
    auto values = defaults();
    values[(std::size_t) tav::paramIndex ("cutoff")] = 1234.5f;
    values[(std::size_t) tav::paramIndex ("ea")] = 0.001f;
    values[(std::size_t) tav::paramIndex ("volume")] = -19.5f;
    const auto block = tav::lv2::writeState (values.data(), 5, nullptr);

    ASSERT_GT (block.size(), 9u);
    EXPECT_EQ (std::string (block.begin(), block.begin() + 4), "VC2!");
    const std::uint32_t length = block[4] | (block[5] << 8) | (block[6] << 16) | ((std::uint32_t) block[7] << 24);
    EXPECT_EQ (length, block.size() - 9);
    EXPECT_EQ (block.back(), 0);

    const std::string text (block.begin() + 8, block.end() - 1);
    EXPECT_EQ (text.rfind (header, 0), 0u) << text;
    EXPECT_EQ (text.find ('\n'), std::string::npos);
    int params = 0;
    for (auto at = text.find ("<PARAM "); at != std::string::npos; at = text.find ("<PARAM ", at + 1))
        ++params;
    EXPECT_EQ (params, tav::numParams);

    StoredSound read;
    ASSERT_TRUE (tav::lv2::readState (block.data(), block.size(), defaults().data(), read));
    EXPECT_EQ (read.program, 5);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (read.values[i], values[(std::size_t) i]) << tav::paramTable()[i].id;
}

TEST (Lv2StateBlock, AcceptedBlocksSetWhatTheyName)
{
    struct Case
    {
        const char* what;
        std::string xml;
        const char* id;
        float expected;
        std::int32_t program;
    };

    const Case cases[] {
        { "lower-case root tag", "<tavik program=\"3\"><PARAM id=\"reso\" value=\"0.5\"/></tavik>", "reso", 0.5f, 3 },
        { "program outside the bank", "<Tavik program=\"40\"><PARAM id=\"reso\" value=\"0.5\"/></Tavik>", "reso", 0.5f, 40 },
        { "no program", "<Tavik><PARAM id=\"reso\" value=\"0.5\"/></Tavik>", "reso", 0.5f, 0 },
        { "value beyond the range is limited", "<Tavik><PARAM id=\"cutoff\" value=\"99999\"/></Tavik>", "cutoff", 20000.0f, 0 },
        { "a choice takes a whole index", "<Tavik><PARAM id=\"chorus\" value=\"1.7\"/></Tavik>", "chorus", 2.0f, 0 },
        { "the bend range whole semitones", "<Tavik><PARAM id=\"bend\" value=\"4.4\"/></Tavik>", "bend", 4.0f, 0 },
        { "a parameter without value takes its default", "<Tavik><PARAM id=\"sub\"/></Tavik>", "sub", 0.3f, 0 },
        { "a parameter not named keeps its value", "<Tavik><PARAM id=\"reso\" value=\"0.5\"/></Tavik>", "cutoff", 777.0f, 0 },
        { "references in values", "<Tavik><PARAM id=\"reso\" value=\"&#48;.25\"/></Tavik>", "reso", 0.25f, 0 },
        { "a later version's children and attributes", "<Tavik program=\"2\" mood=\"x\"><PARAM id=\"reso\" value=\"0.6\" curve=\"2\"/><MACRO id=\"m1\" value=\"3\"><LINK to=\"cutoff\"/></MACRO></Tavik>", "reso", 0.6f, 2 },
        { "an unknown parameter id", "<Tavik><PARAM id=\"future\" value=\"nan\"/><PARAM id=\"reso\" value=\"0.1\"/></Tavik>", "reso", 0.1f, 0 },
        { "comments and blanks", "<!-- saved --> <Tavik program=\"1\" >\n <!-- x --> <PARAM id='reso' value='0.9' />\n</Tavik >\n", "reso", 0.9f, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto current = defaults();
        current[(std::size_t) tav::paramIndex ("cutoff")] = 777.0f;
        const auto block = blockOf (header + c.xml);
        StoredSound read;
        ASSERT_TRUE (tav::lv2::readState (block.data(), block.size(), current.data(), read));
        EXPECT_EQ (valueOf (read, c.id), c.expected);
        EXPECT_EQ (read.program, c.program);
    }
}

TEST (Lv2StateBlock, DamagedOrHostileBlocksAreRefusedWhole)
{
    const std::string good = "<Tavik program=\"1\"><PARAM id=\"reso\" value=\"0.5\"/></Tavik>";
    std::string deep = "<Tavik>";
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    for (int i = 0; i < 40; ++i)
        deep += "</a>";
    deep += "</Tavik>";
    std::string many = "<Tavik>";
    for (int i = 0; i < 600; ++i)
        many += "<PARAM id=\"x\"/>";
    many += "</Tavik>";

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> block;
    };

    auto otherMagic = blockOf (header + good);
    otherMagic[0] = 'X';

    const Case cases[] {
        { "four bytes", { 0x56, 0x43, 0x32, 0x21 } },
        { "another magic", otherMagic },
        { "length zero", blockOf (header + good, -(int) (header + good).size() - 1) },
        { "text cut short", blockOf ((header + good).substr (0, header.size() + good.size() - 9)) },
        { "length cut short", blockOf (header + good, -9) },
        { "another root", blockOf (header + "<Other><PARAM id=\"reso\" value=\"0.5\"/></Other>") },
        { "not a number", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"nan\"/></Tavik>") },
        { "infinite", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"1e999\"/></Tavik>") },
        { "trailing text in a value", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0.5x\"/></Tavik>") },
        { "repeated attribute", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0.5\" value=\"0.6\"/></Tavik>") },
        { "document type", blockOf (header + "<!DOCTYPE Tavik [<!ENTITY a \"0.5\">]><Tavik><PARAM id=\"reso\" value=\"&a;\"/></Tavik>") },
        { "unknown entity", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"&a;\"/></Tavik>") },
        { "processing instruction inside", blockOf (header + "<Tavik><?pi x?><PARAM id=\"reso\" value=\"0.5\"/></Tavik>") },
        { "mismatched closing tag", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"0.5\"></Param></Tavik>") },
        { "two roots", blockOf (header + good + good) },
        { "nested too deeply", blockOf (header + deep) },
        { "too many tags", blockOf (header + many) },
        { "overlong UTF-8", blockOf (header + "<Tavik a=\"\xc0\xaf\"/>") },
        { "character reference to zero", blockOf (header + "<Tavik><PARAM id=\"reso\" value=\"&#0;\"/></Tavik>") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StoredSound read;
        read.program = -77;
        EXPECT_FALSE (tav::lv2::readState (c.block.data(), c.block.size(), defaults().data(), read));
        EXPECT_EQ (read.program, -77) << "a refused block changes nothing";
    }
}

// A host may hand over a megabyte of state; one element carrying all of it as attributes is
// read, or refused for a repeated name, as quickly as any other block of that size.
TEST (Lv2StateBlock, AMegabyteOfAttributesIsReadQuickly)
{
    std::string attributes;
    for (int i = 0; i < 95000; ++i)
        attributes += " a" + std::to_string (i) + "=\"1\"";
    ASSERT_LT (attributes.size(), (std::size_t) 1 << 20);

    struct Case
    {
        const char* what;
        std::string extra;
        bool accepted;
    };
    const Case cases[] { { "all names different", "", true }, { "the first name again at the end", " a0=\"2\"", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto block = blockOf (header + "<Tavik program=\"1\"" + attributes + c.extra + "><PARAM id=\"reso\" value=\"0.5\"/></Tavik>");
        StoredSound read;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ (tav::lv2::readState (block.data(), block.size(), defaults().data(), read), c.accepted);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_LT (took.count(), 2.0);
        if (c.accepted)
        {
            EXPECT_FLOAT_EQ (valueOf (read, "reso"), 0.5f);
        }
    }
}

TEST (Lv2StateBlock, WhatALaterVersionAddedIsSavedBack)
{
    const auto block = blockOf (header + "<Tavik program=\"2\" mood=\"calm &amp; warm\"><PARAM id=\"reso\" value=\"0.6\" curve=\"2\"/><MACRO id=\"m1\"><LINK to=\"cutoff\"/></MACRO></Tavik>");
    StoredSound read;
    ASSERT_TRUE (tav::lv2::readState (block.data(), block.size(), defaults().data(), read));

    auto values = defaults();
    values[(std::size_t) tav::paramIndex ("reso")] = 0.75f;
    const auto again = tav::lv2::writeState (values.data(), 9, &read.tree);
    const std::string text (again.begin() + 8, again.end() - 1);

    EXPECT_NE (text.find ("mood=\"calm &amp; warm\""), std::string::npos) << text;
    EXPECT_NE (text.find ("<PARAM id=\"reso\" value=\"0.75\" curve=\"2\"/>"), std::string::npos) << text;
    EXPECT_NE (text.find ("<MACRO id=\"m1\"><LINK to=\"cutoff\"/></MACRO>"), std::string::npos) << text;
    EXPECT_NE (text.find ("program=\"9\""), std::string::npos) << text;

    StoredSound reread;
    ASSERT_TRUE (tav::lv2::readState (again.data(), again.size(), defaults().data(), reread));
    EXPECT_EQ (reread.program, 9);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (reread.values[i], values[(std::size_t) i]) << tav::paramTable()[i].id;
}

TEST (Lv2StateBlock, BlockTextIsTheFrameworksForm)
{
    // The framework's own text for the bytes 0 .. 9 and for "VC2!".
    std::vector<std::uint8_t> counting;
    for (int i = 0; i < 10; ++i)
        counting.push_back ((std::uint8_t) i);

    struct Case
    {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    const Case cases[] {
        { {}, "0." },
        { { 0x56, 0x43, 0x32, 0x21 }, "4.VMjLg." },
        { { 0xff }, "1.+C" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (tav::lv2::toBlockText (c.bytes), c.text);
        std::vector<std::uint8_t> back;
        ASSERT_TRUE (tav::lv2::fromBlockText (c.text, std::strlen (c.text) + 1, 1024, back)) << c.text;
        EXPECT_EQ (back, c.bytes) << c.text;
    }

    std::vector<std::uint8_t> back;
    const auto text = tav::lv2::toBlockText (counting);
    ASSERT_TRUE (tav::lv2::fromBlockText (text.c_str(), text.size(), 1024, back));
    EXPECT_EQ (back, counting);

    // No count, a count beyond the cap, no dot: not a block.
    for (const char* bad : { "", ".ABC", "2000.AAAA", "12AB", "abc" })
        EXPECT_FALSE (tav::lv2::fromBlockText (bad, std::strlen (bad), 1024, back)) << bad;
}

TEST (Lv2StateBlock, LegalValueKeepsEveryValueInItsRow)
{
    const auto& cutoff = tav::paramTable()[tav::paramIndex ("cutoff")];
    const auto& arp = tav::paramTable()[tav::paramIndex ("arp")];
    EXPECT_EQ (tav::lv2::legalValue (cutoff, NAN, 440.0f), 440.0f);
    EXPECT_EQ (tav::lv2::legalValue (cutoff, INFINITY, 440.0f), 440.0f);
    EXPECT_EQ (tav::lv2::legalValue (cutoff, -5.0f, 440.0f), 20.0f);
    EXPECT_EQ (tav::lv2::legalValue (cutoff, 1234.5f, 440.0f), 1234.5f);
    EXPECT_EQ (tav::lv2::legalValue (arp, 2.49f, 0.0f), 2.0f);
    EXPECT_EQ (tav::lv2::legalValue (arp, 2.5f, 0.0f), 3.0f);
    EXPECT_EQ (tav::lv2::legalValue (arp, 7.0f, 0.0f), 3.0f);
}
} // namespace
