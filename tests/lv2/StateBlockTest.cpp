// What the LV2 plug-in adds to the stored state block: the framework's text form of a byte
// block and the value a parameter takes. The block itself is tested in tests/state.

#include "instrument/ValueText.h"
#include "lv2/StateBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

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
    EXPECT_EQ (tav::legalValue (cutoff, NAN, 440.0f), 440.0f);
    EXPECT_EQ (tav::legalValue (cutoff, INFINITY, 440.0f), 440.0f);
    EXPECT_EQ (tav::legalValue (cutoff, -5.0f, 440.0f), 20.0f);
    EXPECT_EQ (tav::legalValue (cutoff, 1234.5f, 440.0f), 1234.5f);
    EXPECT_EQ (tav::legalValue (arp, 2.49f, 0.0f), 2.0f);
    EXPECT_EQ (tav::legalValue (arp, 2.5f, 0.0f), 3.0f);
    EXPECT_EQ (tav::legalValue (arp, 7.0f, 0.0f), 3.0f);
}
} // namespace
