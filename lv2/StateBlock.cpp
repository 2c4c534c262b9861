/*
 * Converts a byte block to and from its text form: a decimal byte count, a dot, then one alphabet
 * character per six bits, taken from the bytes least significant bit first. The writer and the
 * reader share one alphabet table, in which a character's position is its six-bit value, so text
 * from toBlockText reads back through fromBlockText to the same bytes.
 */
#include "lv2/StateBlock.h"

#include <cmath>
#include <cstring>

namespace tav::lv2
{

namespace
{
const char blockTextAlphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

int blockTextDigit (char c)
{
    // strchr also matches the string's terminating zero, which would give '\0' the digit 64;
    // excluding it makes a zero one more skipped character.
    const char* found = c != '\0' ? std::strchr (blockTextAlphabet, c) : nullptr;
    return found != nullptr ? (int) (found - blockTextAlphabet) : -1;
}
} // namespace

std::string toBlockText (const std::vector<std::uint8_t>& bytes)
{
    std::string text = std::to_string (bytes.size()) + ".";
    const std::size_t bits = bytes.size() * 8;

    for (std::size_t start = 0; start < bits; start += 6)
    {
        int digit = 0;
        // The last character may carry fewer than six bits, and its high bits stay zero: one byte
        // is 8 bits, so its text is "1." and two characters, the second holding bits 6 and 7.
        for (int k = 0; k < 6 && start + (std::size_t) k < bits; ++k)
        {
            const std::size_t bit = start + (std::size_t) k;
            digit |= ((bytes[bit / 8] >> (bit % 8)) & 1) << k;
        }
        text += blockTextAlphabet[digit];
    }

    return text;
}

bool fromBlockText (const char* text, std::size_t length, std::size_t maxBytes, std::vector<std::uint8_t>& bytes)
{
    if (text == nullptr)
        return false;

    // The count may be followed by the zero that ended the stored string.
    while (length > 0 && text[length - 1] == '\0')
        --length;

    std::size_t i = 0, count = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        count = count * 10 + (std::size_t) (text[i] - '0');
        // Checked after each digit, so a count is rejected as soon as it passes maxBytes, before
        // more digits can grow it.
        if (count > maxBytes)
            return false;
    }

    // At least one digit and then a dot are required; "0." is a valid empty block.
    if (i == 0 || i >= length || text[i] != '.')
        return false;

    std::vector<std::uint8_t> result (count, 0);
    const std::size_t bits = count * 8;
    std::size_t bit = 0;

    // Like the framework's reader: characters outside the alphabet are skipped, bits beyond
    // the count are dropped.
    for (++i; i < length; ++i)
    {
        const int digit = blockTextDigit (text[i]);
        if (digit < 0)
            continue;
        for (int k = 0; k < 6; ++k, ++bit)
            if (bit < bits && ((digit >> k) & 1) != 0)
                result[bit / 8] |= (std::uint8_t) (1u << (bit % 8));
    }

    // The caller's vector is replaced only here, so every false return leaves it as it was.
    bytes = std::move (result);
    return true;
}

} // namespace tav::lv2
