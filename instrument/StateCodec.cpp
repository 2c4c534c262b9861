// The XML of a state block is read with expat rather than pugixml: expat is a streaming
// reader whose callbacks see every element as it opens, so the limits on depth, element count
// and attributes stop a hostile block at the point it breaks them, before any of it is kept;
// it takes a memory allocator of our own, so its memory is capped as well; it refuses a
// repeated attribute and anything that is not well-formed UTF-8 by itself; and it is among
// the most thoroughly fuzzed parsers there are. It never reads a file or the network: nothing
// here gives it a handler for external entities, and a document type is refused as soon as it
// begins, so no entity of the block's own is ever declared or expanded.
#include "instrument/StateCodec.h"

#include <expat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdlib.h>

namespace tav
{

namespace
{

// "VC2!": the framework's magic number for XML stored in a block of bytes.
constexpr std::uint32_t stateMagic = 0x21324356;

const char* const stateType = "Tavik";
const char* const paramTag = "PARAM";
const char* const programAttribute = "program";

std::uint32_t readLittleEndian (const std::uint8_t* p)
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

void writeLittleEndian (std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (std::uint8_t) (v >> (8 * i));
}

// The parser's memory, counted against a budget: the parser asks for little more than the
// text and the open elements' attributes, so a few times the largest text is plenty, and a
// block can never make it take more. Each allocation carries its size in front of it.
namespace parserMemory
{
constexpr std::size_t budget = 8 * stateLimits::maxTextBytes;
constexpr std::size_t header = alignof (std::max_align_t);
thread_local std::size_t used = 0;

void* allocate (std::size_t size)
{
    if (size > budget - used)
        return nullptr;

    auto* block = static_cast<unsigned char*> (std::malloc (size + header));

    if (block == nullptr)
        return nullptr;

    std::memcpy (block, &size, sizeof size);
    used += size;
    return block + header;
}

void release (void* p)
{
    if (p == nullptr)
        return;

    auto* block = static_cast<unsigned char*> (p) - header;
    std::size_t size = 0;
    std::memcpy (&size, block, sizeof size);
    used -= size;
    std::free (block);
}

void* reallocate (void* p, std::size_t size)
{
    if (p == nullptr)
        return allocate (size);

    auto* block = static_cast<unsigned char*> (p) - header;
    std::size_t old = 0;
    std::memcpy (&old, block, sizeof old);

    if (size > old && size - old > budget - used)
        return nullptr;

    auto* moved = static_cast<unsigned char*> (std::realloc (block, size + header));

    if (moved == nullptr)
        return nullptr;

    std::memcpy (moved, &size, sizeof size);
    used = used - old + size;
    return moved + header;
}

const XML_Memory_Handling_Suite suite { allocate, reallocate, release };
} // namespace parserMemory

// Builds the tree from the parser's callbacks, and stops the parser at the first thing a
// state may not hold.
class TreeBuilder
{
public:
    explicit TreeBuilder (XML_Parser p) : parser (p)
    {
        XML_SetUserData (parser, this);
        XML_SetElementHandler (parser, opened, closed);
        XML_SetProcessingInstructionHandler (parser, instruction);
        XML_SetStartDoctypeDeclHandler (parser, documentType);
        XML_SetEntityDeclHandler (parser, entity);
        XML_SetParamEntityParsing (parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }

    StateElement root;
    std::string why;

private:
    XML_Parser parser;
    std::vector<StateElement*> open;
    int elements = 0;

    void refuse (std::string reason)
    {
        if (why.empty())
            why = std::move (reason);

        XML_StopParser (parser, XML_FALSE);
    }

    static TreeBuilder& of (void* userData) { return *static_cast<TreeBuilder*> (userData); }

    static void XMLCALL opened (void* userData, const XML_Char* name, const XML_Char** attributes)
    {
        auto& b = of (userData);

        // A stopped parser may still report the element it was in.
        if (! b.why.empty())
            return;

        if (++b.elements > stateLimits::maxElements)
            return b.refuse ("the text holds more than " + std::to_string (stateLimits::maxElements) + " elements");

        if ((int) b.open.size() >= stateLimits::maxDepth)
            return b.refuse ("elements are nested more than " + std::to_string (stateLimits::maxDepth) + " deep");

        int count = 0;

        while (attributes[2 * count] != nullptr)
            if (++count > stateLimits::maxAttributesPerElement)
                return b.refuse ("an element has more than " + std::to_string (stateLimits::maxAttributesPerElement) + " attributes");

        StateElement* element = &b.root;

        if (! b.open.empty())
        {
            b.open.back()->children.emplace_back();
            element = &b.open.back()->children.back();
        }

        element->tag = name;
        element->attributes.reserve ((std::size_t) count);

        for (int i = 0; i < count; ++i)
            element->attributes.emplace_back (attributes[2 * i], attributes[2 * i + 1]);

        b.open.push_back (element);
    }

    static void XMLCALL closed (void* userData, const XML_Char*)
    {
        auto& b = of (userData);

        // An empty element refused as it opened still reports its end.
        if (b.why.empty())
            b.open.pop_back();
    }

    // Our states never hold one, and the framework's reader loops forever on some.
    static void XMLCALL instruction (void* userData, const XML_Char*, const XML_Char*)
    {
        of (userData).refuse ("the text holds a processing instruction");
    }

    // Its entity definitions could expand without bound.
    static void XMLCALL documentType (void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        of (userData).refuse ("the text declares a document type");
    }

    static void XMLCALL entity (void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
        const XML_Char*, const XML_Char*, const XML_Char*)
    {
        of (userData).refuse ("the text declares an entity");
    }
};

// Parses the text into root. Returns why it is not a state's XML, or an empty string.
std::string parseTree (const char* text, std::size_t length, StateElement& root)
{
    parserMemory::used = 0;

    // The encoding is given, so a declaration cannot switch the reader to another one.
    XML_Parser parser = XML_ParserCreate_MM ("UTF-8", &parserMemory::suite, nullptr);

    if (parser == nullptr)
        return "there is no memory to read the text";

    std::string why;

    {
        TreeBuilder builder (parser);

        if (XML_Parse (parser, text, (int) length, XML_TRUE) != XML_STATUS_OK)
        {
            why = builder.why;

            if (why.empty())
            {
                const auto code = XML_GetErrorCode (parser);

                if (code == XML_ERROR_DUPLICATE_ATTRIBUTE)
                    why = "an element names one of its attributes twice";
                else if (code == XML_ERROR_NO_MEMORY)
                    why = "the text needs more memory than a state may take";
                else
                    why = std::string ("the text is not well-formed XML (") + XML_ErrorString (code) + " at line "
                          + std::to_string (XML_GetCurrentLineNumber (parser)) + ")";
            }
        }
        else
        {
            root = std::move (builder.root);
        }
    }

    XML_ParserFree (parser);
    return why;
}

bool isBlank (char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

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

// True when the text is a plain decimal number (optional sign, digits with an optional point,
// optional exponent, blanks around it) whose value is a finite float.
bool parseFiniteNumber (const std::string& text, float& result)
{
    const char* q = text.c_str();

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

    // Read in the C locale, whatever the host set: a decimal point is always a point.
    static const locale_t plainNumbers = newlocale (LC_NUMERIC_MASK, "C", (locale_t) nullptr);
    const std::string number (numberStart, (std::size_t) (numberEnd - numberStart));
    const auto value = (float) strtod_l (number.c_str(), nullptr, plainNumbers);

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

// The last child of the root that carries each parameter's id, whatever its tag, is the one
// the parameter reads (and the one its value is written to); -1 where none does.
void childForEachParameter (const StateElement& root, int (&child)[numParams])
{
    std::fill (std::begin (child), std::end (child), -1);

    for (std::size_t c = 0; c < root.children.size(); ++c)
        if (const auto* id = root.children[c].attribute ("id"))
            if (const int index = paramIndex (id->c_str()); index >= 0)
                child[index] = (int) c;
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

// The characters the framework's writer leaves as they are; any other is written as a
// reference, by name for the four XML needs and by number for the rest.
bool writtenAsItIs (std::uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || (c < 0x80 && std::strchr (" .,;:-()_+=?!$#@[]/|*%~{}'\\", (int) c) != nullptr && c != 0);
}

// Decodes one code point of well-formed UTF-8 text (as the parser hands it on and as the
// formats write it), advancing i.
std::uint32_t nextCodePoint (const std::string& s, std::size_t& i)
{
    const auto c = (unsigned char) s[i++];
    const int extra = c < 0x80 ? 0 : (c < 0xe0 ? 1 : (c < 0xf0 ? 2 : 3));
    std::uint32_t cp = extra == 0 ? c : (c & (0x3fu >> extra));

    for (int k = 0; k < extra && i < s.size(); ++k)
        cp = (cp << 6) | ((unsigned char) s[i++] & 0x3fu);

    return cp;
}

void appendEscaped (std::string& out, const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto c = nextCodePoint (text, i);

        if (writtenAsItIs (c))
            out += (char) c;
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '<')
            out += "&lt;";
        else
            out += "&#" + std::to_string (c) + ";";
    }
}

void appendElement (std::string& out, const StateElement& e)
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

} // namespace

const std::string* StateElement::attribute (const char* name) const
{
    for (const auto& a : attributes)
        if (a.first == name)
            return &a.second;

    return nullptr;
}

void StateElement::setAttribute (const char* name, const std::string& value)
{
    for (auto& a : attributes)
    {
        if (a.first == name)
        {
            a.second = value;
            return;
        }
    }

    attributes.emplace_back (name, value);
}

std::string readState (const void* data, std::size_t size, StoredState& out)
{
    if (data == nullptr || size <= 8)
        return "the block is too short to hold a state";

    const auto* bytes = static_cast<const std::uint8_t*> (data);

    if (readLittleEndian (bytes) != stateMagic)
        return "the block does not start like a stored state";

    // The length field is a signed 32-bit count, as the framework writes and reads it: zero or
    // less is no text at all; a length beyond the block is limited to the bytes present. The
    // text ends at its first zero byte.
    const auto storedLength = (std::int32_t) readLittleEndian (bytes + 4);

    if (storedLength <= 0)
        return "the block holds no text";

    auto length = std::min ((std::size_t) storedLength, size - 8);

    if (const auto* zero = static_cast<const std::uint8_t*> (std::memchr (bytes + 8, 0, length)))
        length = (std::size_t) (zero - (bytes + 8));

    if (length == 0)
        return "the block holds no text";

    if (length > stateLimits::maxTextBytes)
        return "the text is longer than " + std::to_string (stateLimits::maxTextBytes) + " bytes";

    StoredState state;

    if (auto why = parseTree (reinterpret_cast<const char*> (bytes + 8), length, state.tree); ! why.empty())
        return why;

    if (! equalsIgnoringCase (state.tree.tag, stateType))
        return "the root element is <" + state.tree.tag + ">, not <" + stateType + ">";

    // Every child that carries a known id hands its value on, whatever its tag, so a value
    // that is not a number anywhere among them refuses the block as a whole. Children and
    // attributes this version does not know stay in the tree.
    for (const auto& child : state.tree.children)
    {
        const auto* id = child.attribute ("id");
        const auto* value = child.attribute ("value");
        float number = 0.0f;

        if (id != nullptr && value != nullptr && paramIndex (id->c_str()) >= 0 && ! parseFiniteNumber (*value, number))
            return *id + " has the value \"" + *value + "\", not a finite number";
    }

    int child[numParams];
    childForEachParameter (state.tree, child);
    const auto* table = paramTable();

    for (int i = 0; i < numParams; ++i)
    {
        state.values[i] = table[i].defaultValue;

        if (child[i] >= 0)
            if (const auto* value = state.tree.children[(std::size_t) child[i]].attribute ("value"))
                parseFiniteNumber (*value, state.values[i]);
    }

    const auto* programText = state.tree.attribute (programAttribute);
    state.program = programText != nullptr ? parseProgramNumber (*programText) : 0;

    out = std::move (state);
    return {};
}

std::vector<std::uint8_t> writeStateTree (const StateElement& root)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
    appendElement (text, root);

    std::vector<std::uint8_t> block (8 + text.size() + 1, 0);
    writeLittleEndian (block.data(), stateMagic);
    writeLittleEndian (block.data() + 4, (std::uint32_t) (block.size() - 9));
    std::memcpy (block.data() + 8, text.data(), text.size());
    return block;
}

std::vector<std::uint8_t> writeState (const float* values, std::int32_t program, const StateElement* kept)
{
    StateElement root;

    if (kept != nullptr)
        root = *kept;
    else
        root.tag = stateType;

    int child[numParams];
    childForEachParameter (root, child);
    const auto* table = paramTable();

    for (int i = 0; i < numParams; ++i)
    {
        if (child[i] >= 0)
        {
            root.children[(std::size_t) child[i]].setAttribute ("value", numberText (values[i]));
            continue;
        }

        StateElement param;
        param.tag = paramTag;
        param.attributes = { { "id", table[i].id }, { "value", numberText (values[i]) } };
        root.children.push_back (std::move (param));
    }

    root.setAttribute (programAttribute, std::to_string (program));
    return writeStateTree (root);
}

} // namespace tav
