// The factory presets as the host's programs, and the stored state.
//
// A state block is outside input: it comes from a host's project file or from a file the
// user picks. Every block is checked completely before anything changes, so a block is
// either applied as a whole or ignored with parameters and program left as they were. A
// block written by a later version loads: what this version knows is applied, the rest is
// kept and saved back.
#include "plugin/SableProcessor.h"
#include "presets/Presets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{

// The framework's XML-in-a-memory-block magic number, stored as the bytes "VC2!".
constexpr juce::uint32 stateMagic = 0x21324356;

// The state holds one element per parameter under its root: about 40 tags. The XML reader
// recurses once per nested element, and a block can nest no deeper than it has tags, so a
// cap on the tag count keeps a hostile block from exhausting the stack.
constexpr int maxStateTags = 512;

// Our elements carry two or three attributes. The framework pools every attribute name and
// finds an attribute by its name from the first one on, so an element with hundreds of
// thousands of them would take minutes to read (and again at every save); such a block is
// refused before it is parsed.
constexpr int maxAttributesPerElement = 256;

const char* const stateType = "Tavik";
const char* const programProperty = "program";

// The framework's check lets overlong forms and lead bytes beyond U+10FFFF through, and such
// text is written back differently from how it was read. Only the shortest forms are taken.
bool isStrictUtf8 (const char* text, size_t length)
{
    const auto* p = reinterpret_cast<const juce::uint8*> (text);

    for (size_t i = 0; i < length;)
    {
        const auto c = p[i];
        int extra = 0;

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

        if (i + (size_t) extra >= length)
            return false;

        for (int k = 1; k <= extra; ++k)
            if ((p[i + (size_t) k] & 0xc0) != 0x80)
                return false;

        // The second byte decides whether a three- or four-byte form is the shortest one.
        // (0xed above 0x9f would be a UTF-16 surrogate.)
        if ((c == 0xe0 && p[i + 1] < 0xa0) || (c == 0xed && p[i + 1] > 0x9f)
            || (c == 0xf0 && p[i + 1] < 0x90) || (c == 0xf4 && p[i + 1] > 0x8f))
            return false;

        i += (size_t) extra + 1;
    }

    return true;
}

// The most attributes a tag of the text carries, counted as its '=' signs outside quoted
// values; comments and character data are passed over.
int mostAttributesInATag (const char* text, size_t length)
{
    const auto skipPast = [&] (size_t& i, const char* marker)
    {
        const auto* found = std::strstr (text + i, marker);
        i = found != nullptr ? (size_t) (found - text) + std::strlen (marker) - 1 : length;
    };

    int most = 0;

    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] != '<')
            continue;

        if (std::strncmp (text + i, "<!--", 4) == 0)
        {
            skipPast (i, "-->");
            continue;
        }

        if (std::strncmp (text + i, "<![CDATA[", 9) == 0)
        {
            skipPast (i, "]]>");
            continue;
        }

        int count = 0;
        char quote = 0;

        for (++i; i < length && (quote != 0 || text[i] != '>'); ++i)
        {
            if (quote != 0)
                quote = text[i] == quote ? 0 : quote;
            else if (text[i] == '"' || text[i] == '\'')
                quote = text[i];
            else if (text[i] == '=')
                ++count;
        }

        most = std::max (most, count);
    }

    return most;
}

// Reads the XML text of a stored state block into text. Returns why the block cannot be a
// state, or an empty string when it can.
juce::String readStateText (const void* data, int sizeInBytes, juce::String& text)
{
    if (data == nullptr || sizeInBytes <= 8)
        return "the block is too short to hold a state";

    const auto* bytes = static_cast<const char*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return "the block does not start like a stored state";

    // The length field is a signed 32-bit count, as the framework writes and reads it: zero or
    // less is no text at all; a length beyond the block is limited to the bytes present.
    const auto storedLength = (juce::int32) juce::ByteOrder::littleEndianInt (bytes + 4);

    if (storedLength <= 0)
        return "the block holds no text";

    const auto available = (size_t) sizeInBytes - 8;
    auto length = std::min ((size_t) storedLength, available);

    // The text ends at its first zero byte.
    if (const auto* zero = static_cast<const char*> (std::memchr (bytes + 8, 0, length)))
        length = (size_t) (zero - (bytes + 8));

    if (length == 0)
        return "the block holds no text";

    // A private copy with zero padding: the UTF-8 decoder looks ahead after a lead byte and
    // must never read past the caller's block.
    juce::HeapBlock<char> copy (length + 4, true);
    std::memcpy (copy.get(), bytes + 8, length);

    if (! juce::CharPointer_UTF8::isValidString (copy.get(), (int) length) || ! isStrictUtf8 (copy.get(), length))
        return "the text is not valid UTF-8";

    int tags = 0;

    for (size_t i = 0; i < length; ++i)
        if (copy[i] == '<' && ++tags > maxStateTags)
            return "the text holds more than " + juce::String (maxStateTags) + " tags";

    if (mostAttributesInATag (copy.get(), length) > maxAttributesPerElement)
        return "an element has more than " + juce::String (maxAttributesPerElement) + " attributes";

    // Our states never carry a document type; its entity definitions can expand without bound.
    if (std::strstr (copy.get(), "<!DOCTYPE") != nullptr)
        return "the text declares a document type";

    // Nor any processing instruction but the leading XML declaration: the framework's reader
    // loops forever on one that is followed by text inside an element.
    if (const auto* declaration = std::strstr (copy.get(), "<?"))
    {
        for (const auto* c = copy.get(); c < declaration; ++c)
            if (! juce::CharacterFunctions::isWhitespace (*c))
                return "the text holds a processing instruction";

        const auto* declarationEnd = std::strstr (declaration + 2, "?>");

        if (declarationEnd == nullptr || std::strstr (declarationEnd + 2, "<?") != nullptr)
            return "the text holds a processing instruction";
    }

    text = juce::String::fromUTF8 (copy.get(), (int) length);
    return {};
}

// The framework's reader returns what it has read when the text stops early, so a block cut
// short can still yield an element. The text must end where its root element ends: with the
// root's closing tag, or with "/>" when the root holds nothing (comments may follow).
bool endsWithItsRoot (const juce::String& text, const juce::XmlElement& root)
{
    auto trimmed = text.trimEnd();

    // Comments after the root are read past, as the framework does: a note a user or another
    // tool appended does not make the block look cut short.
    while (trimmed.endsWith ("-->"))
    {
        const auto commentStart = trimmed.lastIndexOf ("<!--");

        if (commentStart < 0)
            return false;

        trimmed = trimmed.substring (0, commentStart).trimEnd();
    }

    if (! trimmed.endsWithChar ('>'))
        return false;

    if (root.getNumChildElements() == 0 && trimmed.endsWith ("/>"))
        return true;

    const auto closeStart = trimmed.lastIndexOf ("</");

    if (closeStart < 0)
        return false;

    return trimmed.substring (closeStart + 2, trimmed.length() - 1).trimEnd() == root.getTagName();
}

// Text inside elements has no place in the parameter state's tree; the framework drops it
// when it builds the tree (and complains in a debug build), so it goes first.
void dropTextElements (juce::XmlElement& element)
{
    element.deleteAllTextElements();

    for (auto* child : element.getChildIterator())
        dropTextElements (*child);
}

// The tree as the framework reads it, with one value per attribute name. An element that
// names an attribute twice keeps both in the tree and reads the first, while a saved block
// would keep the last; keeping only the first makes the saved block say what was read.
// Nesting is bounded by the tag cap.
juce::ValueTree withFirstOfRepeatedAttributes (const juce::ValueTree& tree)
{
    juce::ValueTree result (tree.getType());

    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);

        if (! result.hasProperty (name))
            result.setProperty (name, tree.getProperty (name), nullptr);
    }

    for (const auto& child : tree)
        result.appendChild (withFirstOfRepeatedAttributes (child), nullptr);

    return result;
}

// True when the text is a plain decimal number (optional sign, digits with an optional point,
// optional exponent, blanks around it) whose value is a finite float.
bool parseFiniteNumber (const juce::String& text, float& result)
{
    auto p = text.getCharPointer();

    auto skipBlanks = [&p]
    {
        while (p.isWhitespace())
            ++p;
    };

    auto digits = [&p]
    {
        int n = 0;

        while (p.isDigit())
        {
            ++p;
            ++n;
        }

        return n;
    };

    skipBlanks();

    if (*p == '+' || *p == '-')
        ++p;

    int mantissaDigits = digits();

    if (*p == '.')
    {
        ++p;
        mantissaDigits += digits();
    }

    if (mantissaDigits == 0)
        return false;

    if (*p == 'e' || *p == 'E')
    {
        ++p;

        if (*p == '+' || *p == '-')
            ++p;

        if (digits() == 0)
            return false;
    }

    skipBlanks();

    if (! p.isEmpty())
        return false;

    const auto value = (float) text.getDoubleValue();

    if (! std::isfinite (value))
        return false;

    result = value;
    return true;
}

// The leading integer of the text, 0 when there is none, limited to the range of an int.
// Like the framework's own integer reading, only a minus sign is taken: "+5" reads as 0.
int parseProgramNumber (const juce::String& text)
{
    auto p = text.getCharPointer();

    while (p.isWhitespace())
        ++p;

    const bool negative = (*p == '-');

    if (negative)
        ++p;

    juce::int64 value = 0;

    for (; p.isDigit(); ++p)
        value = std::min (value * 10 + (juce::int64) (*p - '0'), (juce::int64) std::numeric_limits<int>::max() + 1);

    if (negative)
        return (int) std::max (-value, (juce::int64) std::numeric_limits<int>::min());

    return (int) std::min (value, (juce::int64) std::numeric_limits<int>::max());
}

} // namespace

int SableProcessor::getNumPrograms()
{
    return tav::Instrument::numPrograms();
}

int SableProcessor::getCurrentProgram()
{
    return currentProgram.load();
}

void SableProcessor::setCurrentProgram (int index)
{
    if ((unsigned int) index >= (unsigned int) tav::Instrument::numPrograms())
        return;

    // Right after a restore, the program the state records arrives again from a host that
    // re-sends what it remembers: the restored values, the user's tweaks among them, win.
    // A program chosen later, or any other program, applies.
    if (index == currentProgram.load() && restoreGuard.isArmed())
        return;

    restoreGuard.disarm();

    float plain[tav::numParams];
    instrument.selectProgram (index, plain);
    const auto* table = tav::paramTable();

    // Every parameter is set, listed or not, so a preset fully defines the sound.
    for (int i = 0; i < tav::numParams; ++i)
        if (auto* param = parameters.getParameter (table[i].id))
            param->setValueNotifyingHost (param->convertTo0to1 (plain[i]));
}

const juce::String SableProcessor::getProgramName (int index)
{
    return tav::Instrument::programName (index);
}

void SableProcessor::changeProgramName (int, const juce::String&)
{
}

void SableProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The program number goes on the copy only; the live parameter state never carries it.
    auto state = parameters.copyState();
    state.setProperty (programProperty, (int) currentProgram.load(), nullptr);

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void SableProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    restoreState (data, sizeInBytes);
}

juce::String SableProcessor::restoreState (const void* data, int sizeInBytes)
{
    juce::String text;

    if (auto why = readStateText (data, sizeInBytes, text); why.isNotEmpty())
        return why;

    juce::XmlDocument document (text);
    const auto xml = document.getDocumentElement();

    if (xml == nullptr)
        return "the text is not well-formed XML (" + document.getLastParseError() + ")";

    if (! xml->getTagName().equalsIgnoreCase (stateType))
        return "the root element is <" + xml->getTagName() + ">, not <" + stateType + ">";

    if (! endsWithItsRoot (text, *xml))
        return "the text is cut short";

    dropTextElements (*xml);
    const auto loaded = withFirstOfRepeatedAttributes (juce::ValueTree::fromXml (*xml));

    if (! loaded.isValid())
        return "the text is not a parameter state";

    // The parameter state hands the value of every child that carries a parameter id, whatever
    // its tag, to that parameter, and the parameters let a value that is not a number through
    // their range limits. Such a block is refused as a whole. Children and attributes this
    // version does not know (a later version's additions) stay in the tree and are saved back.
    for (const auto& child : loaded)
    {
        const auto id = child.getProperty ("id").toString();

        if (parameters.getParameter (id) == nullptr || ! child.hasProperty ("value"))
            continue;

        const auto value = child.getProperty ("value").toString();
        float number = 0.0f;

        if (! parseFiniteNumber (value, number))
            return id + " has the value \"" + value + "\", not a finite number";
    }

    // An accepted block becomes the live state as it stands, root tag and properties
    // included, so the next saved block is what the framework itself would write.
    currentProgram.store (parseProgramNumber (loaded.getProperty (programProperty).toString()));
    parameters.replaceState (loaded);
    restoreGuard.arm();
    return {};
}

// How long the guard watches: until the host has delivered this many blocks after the restore
// (its queued parameter changes come with the first ones), and never longer than the time
// limit, for a host that does not play.
namespace
{
constexpr int guardTickMs = 10;
constexpr juce::int64 guardBlocks = 16;
constexpr juce::uint32 guardMaxMs = 5000;

// Normalised values of one parameter that the host's round trip may have moved by a bit.
bool sameNormalised (float a, float b)
{
    return std::abs (a - b) <= 1.0e-6f;
}
} // namespace

void SableProcessor::RestoreGuard::arm()
{
    const juce::ScopedLock sl (lock);
    const int program = processor.currentProgram.load();

    if ((unsigned int) program >= (unsigned int) tav::Instrument::numPrograms())
    {
        disarm();
        return;
    }

    const auto* table = tav::paramTable();
    float plain[tav::numParams];
    tav::Instrument::programValues (program, plain);

    for (int i = 0; i < tav::numParams; ++i)
    {
        auto* param = processor.parameters.getParameter (table[i].id);
        restored[(size_t) i] = param->getValue();
        programValues[(size_t) i] = param->convertTo0to1 (plain[i]);
        watched[(size_t) i] = ! sameNormalised (restored[(size_t) i], programValues[(size_t) i]);
    }

    armed = true;
    announced = false;
    armedAtMs = juce::Time::getMillisecondCounter();
    blocksAtArm = processor.blocksProcessed.load();
    startTimer (guardTickMs);
}

void SableProcessor::RestoreGuard::disarm()
{
    const juce::ScopedLock sl (lock);
    armed = false;
    watched.fill (false);
    stopTimer();
}

bool SableProcessor::RestoreGuard::isArmed()
{
    const juce::ScopedLock sl (lock);
    return armed && processor.blocksProcessed.load() - blocksAtArm < guardBlocks
           && juce::Time::getMillisecondCounter() - armedAtMs < guardMaxMs;
}

void SableProcessor::RestoreGuard::timerCallback()
{
    const juce::ScopedLock sl (lock);
    const auto* table = tav::paramTable();

    // The program's values can come back from two places: the host's queue for the plug-in,
    // delivered with the first block, and the wrapper's queue for the host, sent out after
    // it. Once a block has gone by, the restored values that differ from the program's are
    // announced to the host, replacing what it holds; and any of them that comes back as the
    // program's value is the program's late echo and is set back. A value that moves anywhere
    // else belongs to the user or the host's automation from then on.
    const bool afterFirstBlock = processor.blocksProcessed.load() != blocksAtArm;

    for (int i = 0; i < tav::numParams; ++i)
    {
        if (! watched[(size_t) i])
            continue;

        auto* param = processor.parameters.getParameter (table[i].id);
        const float value = param->getValue();

        if ((afterFirstBlock && ! announced) || sameNormalised (value, programValues[(size_t) i]))
            param->setValueNotifyingHost (restored[(size_t) i]);
        else if (! sameNormalised (value, restored[(size_t) i]))
            watched[(size_t) i] = false;
    }

    announced = announced || afterFirstBlock;

    if (! isArmed())
        disarm();
}
