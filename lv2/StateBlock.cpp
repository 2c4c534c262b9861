#include "lv2/StateBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tav::lv2
{

namespace
{

// "VC2!": the framework's magic number for XML stored in a block of bytes.
constexpr std::uint32_t stateMagic = 0x21324356;

// A state holds one element per parameter under its root. The caps keep a hostile block
// from costing more than a few kilobytes of tree or a deep recursion.
constexpr int maxTags = 512;
constexpr int maxDepth = 32;

// Sorted, so that a block of a megabyte of attributes on one element costs a sort rather
// than a comparison of every pair.
bool hasRepeatedName (const std::vector<std::pair<std::string, std::string>>& attributes)
{
    std::vector<const std::string*> names;
    names.reserve (attributes.size());
    for (const auto& a : attributes)
        names.push_back (&a.first);
    std::sort (names.begin(), names.end(), [] (const std::string* a, const std::string* b)
        { return *a < *b; });
    const auto same = [] (const std::string* a, const std::string* b)
    { return *a == *b; };
    return std::adjacent_find (names.begin(), names.end(), same) != names.end();
}

std::uint32_t readLittleEndian (const std::uint8_t* p)
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

void writeLittleEndian (std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (std::uint8_t) (v >> (8 * i));
}

// Only the shortest UTF-8 forms of code points up to U+10FFFF, surrogates excluded: any other
// text would be written back differently from how it was read.
bool isStrictUtf8 (const std::uint8_t* p, std::size_t length)
{
    for (std::size_t i = 0; i < length;)
    {
        const auto c = p[i];
        std::size_t extra = 0;

        if (c < 0x80)
            extra = 0;
        else if (c >= 0xc2 && c <= 0xdf)
            extra = 1;
        else if (c >= 0xe0 && c <= 0xef)
            extra = 2;
        else if (c >= 0xf0 && c <= 0xf4)
            extra = 3;
        else
            return false;

        if (i + extra >= length)
            return false;

        for (std::size_t k = 1; k <= extra; ++k)
            if ((p[i + k] & 0xc0) != 0x80)
                return false;

        if ((c == 0xe0 && p[i + 1] < 0xa0) || (c == 0xed && p[i + 1] > 0x9f)
            || (c == 0xf0 && p[i + 1] < 0x90) || (c == 0xf4 && p[i + 1] > 0x8f))
            return false;

        i += extra + 1;
    }

    return true;
}

void appendUtf8 (std::string& s, std::uint32_t cp)
{
    if (cp < 0x80)
    {
        s += (char) cp;
    }
    else if (cp < 0x800)
    {
        s += (char) (0xc0 | (cp >> 6));
        s += (char) (0x80 | (cp & 0x3f));
    }
    else if (cp < 0x10000)
    {
        s += (char) (0xe0 | (cp >> 12));
        s += (char) (0x80 | ((cp >> 6) & 0x3f));
        s += (char) (0x80 | (cp & 0x3f));
    }
    else
    {
        s += (char) (0xf0 | (cp >> 18));
        s += (char) (0x80 | ((cp >> 12) & 0x3f));
        s += (char) (0x80 | ((cp >> 6) & 0x3f));
        s += (char) (0x80 | (cp & 0x3f));
    }
}

bool isBlank (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar (char c)
{
    return ! isBlank (c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' && c != '&' && c != '\0';
}

// A small reader for the XML a state holds: elements, attributes, text, comments and
// character data. It refuses what a state never needs and what could be made to cost
// without bound: document types, processing instructions after the declaration, entities
// other than the five predefined ones and character references.
class Reader
{
public:
    Reader (const char* text, std::size_t length) : p (text), end (text + length) {}

    bool document (XmlElement& root)
    {
        skipBlanks();

        if (startsWith ("<?xml") && isBlank (p[5]))
        {
            const char* close = find ("?>");
            if (close == nullptr)
                return false;
            p = close + 2;
        }

        if (! miscellany())
            return false;

        if (! element (root, 0))
            return false;

        if (! miscellany())
            return false;

        return p == end;
    }

private:
    const char* p;
    const char* end;
    int tags = 0;

    bool startsWith (const char* s) const
    {
        const auto n = std::strlen (s);
        return (std::size_t) (end - p) >= n && std::memcmp (p, s, n) == 0;
    }

    const char* find (const char* s) const
    {
        const auto n = std::strlen (s);
        for (const char* q = p; (std::size_t) (end - q) >= n; ++q)
            if (std::memcmp (q, s, n) == 0)
                return q;
        return nullptr;
    }

    void skipBlanks()
    {
        while (p < end && isBlank (*p))
            ++p;
    }

    // Blanks and comments between top-level parts.
    bool miscellany()
    {
        for (;;)
        {
            skipBlanks();

            if (! startsWith ("<!--"))
                return true;

            if (! comment())
                return false;
        }
    }

    bool comment()
    {
        p += 4;
        const char* close = find ("-->");
        if (close == nullptr)
            return false;
        p = close + 3;
        return true;
    }

    bool name (std::string& out)
    {
        const char* start = p;
        while (p < end && isNameChar (*p))
            ++p;
        out.assign (start, (std::size_t) (p - start));
        return ! out.empty();
    }

    // Text up to `stop`, with its references resolved.
    bool decode (char stop, std::string* out)
    {
        while (p < end && *p != stop)
        {
            if (*p == '<' && stop != '<')
                return false;

            if (*p != '&')
            {
                if (out != nullptr)
                    *out += *p;
                ++p;
                continue;
            }

            const char* semi = p + 1;
            while (semi < end && semi - p < 12 && *semi != ';')
                ++semi;

            if (semi >= end || *semi != ';')
                return false;

            const std::string ref (p + 1, (std::size_t) (semi - p - 1));
            std::uint32_t cp = 0;

            if (ref == "lt")
                cp = '<';
            else if (ref == "gt")
                cp = '>';
            else if (ref == "amp")
                cp = '&';
            else if (ref == "quot")
                cp = '"';
            else if (ref == "apos")
                cp = '\'';
            else if (ref.size() >= 2 && ref[0] == '#')
            {
                const bool hex = ref[1] == 'x';
                const char* digits = ref.c_str() + (hex ? 2 : 1);
                if (*digits == '\0')
                    return false;
                char* stopAt = nullptr;
                const unsigned long v = std::strtoul (digits, &stopAt, hex ? 16 : 10);
                if (*stopAt != '\0' || *digits == '-' || *digits == '+' || v == 0 || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
                    return false;
                cp = (std::uint32_t) v;
            }
            else
            {
                return false;
            }

            if (out != nullptr)
                appendUtf8 (*out, cp);
            p = semi + 1;
        }

        return true;
    }

    bool element (XmlElement& e, int depth)
    {
        if (depth >= maxDepth || ++tags > maxTags)
            return false;

        if (p >= end || *p != '<')
            return false;
        ++p;

        if (! name (e.tag))
            return false;

        for (;;)
        {
            const char* before = p;
            skipBlanks();

            if (p >= end)
                return false;

            if (*p == '/')
            {
                if (p + 1 >= end || p[1] != '>')
                    return false;
                p += 2;
                return ! hasRepeatedName (e.attributes);
            }

            if (*p == '>')
            {
                ++p;
                break;
            }

            // Attributes are separated by blanks.
            if (p == before)
                return false;

            std::string attrName;
            if (! name (attrName))
                return false;
            skipBlanks();
            if (p >= end || *p != '=')
                return false;
            ++p;
            skipBlanks();
            if (p >= end || (*p != '"' && *p != '\''))
                return false;
            const char quote = *p++;
            std::string value;
            if (! decode (quote, &value) || p >= end)
                return false;
            ++p;

            e.attributes.emplace_back (std::move (attrName), std::move (value));
        }

        if (hasRepeatedName (e.attributes))
            return false;

        // Content: text, comments, character data and child elements, up to the closing tag.
        for (;;)
        {
            if (! decode ('<', nullptr) || p >= end)
                return false;

            if (startsWith ("</"))
            {
                p += 2;
                std::string closing;
                if (! name (closing) || closing != e.tag)
                    return false;
                skipBlanks();
                if (p >= end || *p != '>')
                    return false;
                ++p;
                return true;
            }

            if (startsWith ("<!--"))
            {
                if (! comment())
                    return false;
                continue;
            }

            if (startsWith ("<![CDATA["))
            {
                const char* close = find ("]]>");
                if (close == nullptr)
                    return false;
                p = close + 3;
                continue;
            }

            if (startsWith ("<!") || startsWith ("<?"))
                return false;

            e.children.emplace_back();
            if (! element (e.children.back(), depth + 1))
                return false;
        }
    }
};

bool equalsIgnoringCase (const std::string& a, const char* b)
{
    const auto n = std::strlen (b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto x = (unsigned char) a[i], y = (unsigned char) b[i];
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
            return false;
    }
    return true;
}

// A plain decimal number (sign, digits with an optional point, optional exponent, blanks
// around it) whose value is a finite float.
bool parseFiniteNumber (const std::string& text, float& result)
{
    const char* s = text.c_str();
    const char* q = s;
    auto digits = [&q]
    {
        int n = 0;
        while (*q >= '0' && *q <= '9')
        {
            ++q;
            ++n;
        }
        return n;
    };

    while (isBlank (*q))
        ++q;
    const char* numberStart = q;
    if (*q == '+' || *q == '-')
        ++q;
    int mantissa = digits();
    if (*q == '.')
    {
        ++q;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (*q == 'e' || *q == 'E')
    {
        ++q;
        if (*q == '+' || *q == '-')
            ++q;
        if (digits() == 0)
            return false;
    }
    const char* numberEnd = q;
    while (isBlank (*q))
        ++q;
    if (*q != '\0')
        return false;

    const std::string number (numberStart, (std::size_t) (numberEnd - numberStart));
    const auto value = (float) std::strtod (number.c_str(), nullptr);
    if (! std::isfinite (value))
        return false;

    result = value;
    return true;
}

// The leading integer, 0 when there is none, limited to the range of an int; only a minus
// sign is read, so "+5" gives 0.
std::int32_t parseProgramNumber (const std::string& text)
{
    const char* q = text.c_str();
    while (isBlank (*q))
        ++q;
    const bool negative = *q == '-';
    if (negative)
        ++q;
    std::int64_t value = 0;
    for (; *q >= '0' && *q <= '9'; ++q)
        value = std::min<std::int64_t> (value * 10 + (*q - '0'), (std::int64_t) std::numeric_limits<std::int32_t>::max() + 1);
    if (negative)
        return (std::int32_t) std::max<std::int64_t> (-value, std::numeric_limits<std::int32_t>::min());
    return (std::int32_t) std::min<std::int64_t> (value, std::numeric_limits<std::int32_t>::max());
}

// The shortest decimal text that reads back as the same float.
std::string numberText (float v)
{
    char buffer[32];
    for (int digits = 6; digits <= 9; ++digits)
    {
        std::snprintf (buffer, sizeof buffer, "%.*g", digits, (double) v);
        if ((float) std::strtod (buffer, nullptr) == v)
            break;
    }
    return buffer;
}

void appendEscaped (std::string& out, const std::string& text)
{
    for (const char c : text)
    {
        switch (c)
        {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if ((unsigned char) c < 0x20)
                    out += "&#" + std::to_string ((int) (unsigned char) c) + ";";
                else
                    out += c;
        }
    }
}

void appendElement (std::string& out, const XmlElement& e)
{
    out += '<';
    out += e.tag;
    for (const auto& [name, value] : e.attributes)
    {
        out += ' ';
        out += name;
        out += "=\"";
        appendEscaped (out, value);
        out += '"';
    }
    if (e.children.empty())
    {
        out += "/>";
        return;
    }
    out += '>';
    for (const auto& child : e.children)
        appendElement (out, child);
    out += "</";
    out += e.tag;
    out += '>';
}

const char* const stateType = "Tavik";
const char* const paramTag = "PARAM";
const char* const programAttribute = "program";

} // namespace

const std::string* XmlElement::attribute (const char* name) const
{
    for (const auto& a : attributes)
        if (a.first == name)
            return &a.second;
    return nullptr;
}

void XmlElement::setAttribute (const char* name, const std::string& value)
{
    for (auto& a : attributes)
        if (a.first == name)
        {
            a.second = value;
            return;
        }
    attributes.emplace_back (name, value);
}

float legalValue (const ParamInfo& row, float value, float fallback)
{
    if (! std::isfinite (value))
        return fallback;

    value = value < row.minValue ? row.minValue : (value > row.maxValue ? row.maxValue : value);

    // Choices and the bend range move in whole steps from their minimum.
    if (row.choices != nullptr || std::strcmp (row.unit, "st") == 0)
        value = row.minValue + std::floor (value - row.minValue + 0.5f);

    return value;
}

bool readState (const void* data, std::size_t size, const float* current, StoredSound& out)
{
    if (data == nullptr || size <= 8 || size > (std::size_t) std::numeric_limits<std::int32_t>::max())
        return false;

    const auto* bytes = static_cast<const std::uint8_t*> (data);

    if (readLittleEndian (bytes) != stateMagic)
        return false;

    // A signed count, as the framework writes it; a count beyond the block is limited to the
    // bytes present, and the text ends at its first zero byte.
    const auto storedLength = (std::int32_t) readLittleEndian (bytes + 4);
    if (storedLength <= 0)
        return false;

    auto length = std::min ((std::size_t) storedLength, size - 8);
    if (const auto* zero = static_cast<const std::uint8_t*> (std::memchr (bytes + 8, 0, length)))
        length = (std::size_t) (zero - (bytes + 8));

    if (length == 0 || ! isStrictUtf8 (bytes + 8, length))
        return false;

    const std::string text (reinterpret_cast<const char*> (bytes + 8), length);

    if (text.find ("<!DOCTYPE") != std::string::npos)
        return false;

    XmlElement root;
    Reader reader (text.data(), text.size());

    if (! reader.document (root) || ! equalsIgnoringCase (root.tag, stateType))
        return false;

    StoredSound sound;
    const auto* table = paramTable();
    for (int i = 0; i < numParams; ++i)
        sound.values[i] = current[i];

    for (const auto& child : root.children)
    {
        if (child.tag != paramTag)
            continue;

        const auto* id = child.attribute ("id");
        const int index = id != nullptr ? paramIndex (id->c_str()) : -1;
        if (index < 0)
            continue;

        const auto& row = table[index];
        const auto* valueText = child.attribute ("value");
        float value = row.defaultValue;

        // A value that is not a number would reach the sound unchecked: the block is refused.
        if (valueText != nullptr && ! parseFiniteNumber (*valueText, value))
            return false;

        sound.values[index] = legalValue (row, value, row.defaultValue);
    }

    const auto* programText = root.attribute (programAttribute);
    sound.program = programText != nullptr ? parseProgramNumber (*programText) : 0;
    sound.tree = std::move (root);

    out = std::move (sound);
    return true;
}

std::vector<std::uint8_t> writeState (const float* values, std::int32_t program, const XmlElement* kept)
{
    XmlElement root;
    if (kept != nullptr)
        root = *kept;
    else
        root.tag = stateType;

    const auto* table = paramTable();
    bool written[numParams] = {};

    for (auto& child : root.children)
    {
        if (child.tag != paramTag)
            continue;
        const auto* id = child.attribute ("id");
        const int index = id != nullptr ? paramIndex (id->c_str()) : -1;
        if (index >= 0 && ! written[index])
        {
            child.setAttribute ("value", numberText (values[index]));
            written[index] = true;
        }
    }

    for (int i = 0; i < numParams; ++i)
    {
        if (written[i])
            continue;
        XmlElement param;
        param.tag = paramTag;
        param.attributes = { { "id", table[i].id }, { "value", numberText (values[i]) } };
        root.children.push_back (std::move (param));
    }

    root.setAttribute (programAttribute, std::to_string (program));

    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
    appendElement (text, root);

    std::vector<std::uint8_t> block (8 + text.size() + 1, 0);
    writeLittleEndian (block.data(), stateMagic);
    writeLittleEndian (block.data() + 4, (std::uint32_t) (block.size() - 9));
    std::memcpy (block.data() + 8, text.data(), text.size());
    return block;
}

namespace
{
const char blockTextAlphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

int blockTextDigit (char c)
{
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
        if (count > maxBytes)
            return false;
    }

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

    bytes = std::move (result);
    return true;
}

} // namespace tav::lv2
