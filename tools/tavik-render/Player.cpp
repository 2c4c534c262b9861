// The instrument's values as a host's parameter objects hold them, its stored state, and the
// instrument played one block at a time as the plug-in's processor plays it.
#include "Player.h"

#include "dsp/Lanes.h"
#include "engine/Settings.h"
#include "instrument/ControllerMap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav::render
{
namespace
{
float limit (float low, float high, float v)
{
    return v < low ? low : (high < v ? high : v);
}

// Half-way cases go to the even neighbour.
float roundToWhole (float v)
{
    return (float) (int) std::nearbyint ((double) v);
}

// A stored value's text as a number: what leads it, 0 when nothing does.
float readNumber (const std::string& text)
{
    return (float) std::strtod (text.c_str(), nullptr);
}

// The shorter form of a number's text: trailing zeros of the fraction and leading zeros and
// plus sign of the exponent dropped ("0.250000" to "0.25", "1.000000000000000e+06" to "1.0e6").
std::string shortened (const std::string& input)
{
    const char* start = input.c_str();
    const char* end = start + input.size();
    const char* trimStart = end;
    const char* trimEnd = trimStart;
    const char* exponentTrimStart = end;
    const char* exponentTrimEnd = exponentTrimStart;
    char current = '\0';

    for (const char* c = end - 1; c > start; --c)
    {
        current = *c;

        if (current == '0' && c + 1 == trimStart)
        {
            --trimStart;
        }
        else if (current == '.')
        {
            if (trimStart == c + 1 && trimStart != end && *trimStart == '0')
                ++trimStart;
            break;
        }
        else if (current == 'e' || current == 'E')
        {
            const char* next = c + 1;

            if (next != end)
            {
                if (*next == '-')
                    ++next;

                exponentTrimStart = next;

                if (next != end && *next == '+')
                    ++next;

                exponentTrimEnd = next;
            }

            while (next != end && *next++ == '0')
                exponentTrimEnd = next;

            if (exponentTrimEnd == end)
                exponentTrimStart = c;

            trimStart = c;
            trimEnd = trimStart;
        }
    }

    const auto piece = [] (const char* from, const char* to)
    { return std::string (from, (std::size_t) (to - from)); };

    if ((trimStart != trimEnd && current == '.') || exponentTrimStart != exponentTrimEnd)
    {
        if (trimStart == trimEnd)
            return piece (start, exponentTrimStart) + piece (exponentTrimEnd, end);

        if (exponentTrimStart == exponentTrimEnd)
            return piece (start, trimStart) + piece (trimEnd, end);

        return piece (start, trimStart) + piece (trimEnd, exponentTrimStart) + piece (exponentTrimEnd, end);
    }

    return input;
}

std::string printed (const char* format, int digits, double v)
{
    char text[64];
    std::snprintf (text, sizeof text, format, digits, v);
    return text;
}

// A stored value's text: enough decimals for the value to read back exactly, in the form the
// state has always been written in ("0.449999988079071", "1.0", "1.0e-6").
std::string valueText (double v)
{
    const double a = std::abs (v);

    if (a >= 1.0e6 || a <= 1.0e-5)
        return shortened (printed ("%.*e", 15, v));

    if ((double) (int) v == v)
        return printed ("%.*f", 1, v);

    int decimals = 10;

    if (a < 1.0)
        decimals = a >= 1.0e-3 ? (a >= 1.0e-1 ? 16 : (a >= 1.0e-2 ? 17 : 18)) : (a >= 1.0e-4 ? 19 : 20);
    else if (a < 1.0e3)
        decimals = a < 1.0e1 ? 15 : (a < 1.0e2 ? 14 : 13);
    else if (a < 1.0e4)
        decimals = 12;
    else if (a < 1.0e5)
        decimals = 11;

    return shortened (printed ("%.*f", decimals, v));
}

int choiceCount (const char* choices)
{
    return 1 + (int) std::count (choices, choices + std::strlen (choices), '|');
}
} // namespace

//==============================================================================
HostRange HostRange::of (const ParamInfo& row)
{
    HostRange r;

    if (row.choices != nullptr)
    {
        r.choice = true;
        r.end = (float) choiceCount (row.choices) - 1.0f;
        r.interval = 1.0f;
        return r;
    }

    r.start = row.minValue;
    r.end = row.maxValue;
    r.interval = std::strcmp (row.unit, "st") == 0 ? 1.0f : 0.0f;
    // The skew puts the row's centre value at the middle of the fader's travel.
    r.skew = row.centre > 0.0f ? std::log (0.5f) / std::log ((row.centre - row.minValue) / (row.maxValue - row.minValue)) : 1.0f;
    return r;
}

float HostRange::snap (float v) const
{
    if (choice)
        return roundToWhole (limit (start, end, v));

    if (interval > 0.0f)
        v = start + interval * std::floor ((v - start) / interval + 0.5f);

    return (v <= start || end <= start) ? start : (v >= end ? end : v);
}

float HostRange::mapFromNormalised (float proportion) const
{
    proportion = limit (0.0f, 1.0f, proportion);

    if (choice)
        return limit (0.0f, end, proportion * end);

    if (skew != 1.0f && proportion > 0.0f)
        proportion = std::exp (std::log (proportion) / skew);

    return start + (end - start) * proportion;
}

float HostRange::toNormalised (float v) const
{
    v = snap (v);

    if (choice)
        return limit (0.0f, 1.0f, limit (0.0f, 1.0f, v / end));

    const float proportion = limit (0.0f, 1.0f, (v - start) / (end - start));
    return skew == 1.0f ? proportion : std::pow (proportion, skew);
}

float HostRange::fromNormalised (float normalised) const
{
    return snap (mapFromNormalised (limit (0.0f, 1.0f, normalised)));
}

//==============================================================================
HostValues::HostValues()
{
    const auto* table = paramTable();

    for (int i = 0; i < numParams; ++i)
    {
        ranges[(size_t) i] = HostRange::of (table[i]);
        // The first value is the default's normalised form mapped back, not snapped.
        slots[(size_t) i].raw = ranges[(size_t) i].mapFromNormalised (ranges[(size_t) i].toNormalised (table[i].defaultValue));
        idOrder[(size_t) i] = i;
    }

    std::sort (idOrder.begin(), idOrder.end(), [table] (int a, int b)
        { return std::strcmp (table[a].id, table[b].id) < 0; });

    tree.tag = "Tavik";
    replaceState (tree);
}

float HostValues::defaultValue (int i) const
{
    const auto& range = ranges[(size_t) i];
    return range.fromNormalised (range.toNormalised (paramTable()[i].defaultValue));
}

void HostValues::setNormalised (int i, float normalised)
{
    // The parameter holds the snapped plain value; its listener reads it back through the
    // normalised form once more.
    auto& slot = slots[(size_t) i];
    const auto& range = ranges[(size_t) i];
    const float held = range.fromNormalised (normalised);
    const float value = range.fromNormalised (range.toNormalised (held));

    if (slot.raw == value && ! slot.listenersNeedCalling)
        return;

    slot.raw = value;
    slot.listenersNeedCalling = false;
    slot.needsUpdate = true;
}

void HostValues::setPlain (int i, float plain)
{
    setNormalised (i, ranges[(size_t) i].toNormalised (plain));
}

void HostValues::setDenormalised (int i, float plain)
{
    if (plain == slots[(size_t) i].raw)
        return;

    setPlain (i, plain);
}

void HostValues::replaceState (const StateElement& newTree)
{
    tree = newTree;

    for (auto& slot : slots)
        slot.child = -1;

    for (std::size_t c = 0; c < tree.children.size(); ++c)
    {
        const auto* id = tree.children[c].attribute ("id");
        const int i = id != nullptr ? paramIndex (id->c_str()) : -1;

        if (i < 0)
            continue;

        slots[(size_t) i].child = (int) c;
        const auto* value = tree.children[c].attribute ("value");
        setDenormalised (i, value != nullptr ? readNumber (*value) : defaultValue (i));
    }

    for (const int i : idOrder)
    {
        if (slots[(size_t) i].child >= 0)
            continue;

        StateElement child;
        child.tag = "PARAM";
        child.setAttribute ("id", paramTable()[i].id);
        slots[(size_t) i].child = (int) tree.children.size();
        tree.children.push_back (std::move (child));
        // A child added without a value gives its parameter the default.
        setDenormalised (i, defaultValue (i));
    }

    flush();
}

void HostValues::flush()
{
    // A value is written when it changed since the last time and its text no longer reads as it.
    for (const int i : idOrder)
    {
        auto& slot = slots[(size_t) i];

        if (! slot.needsUpdate)
            continue;

        slot.needsUpdate = false;
        auto& child = tree.children[(size_t) slot.child];
        const auto* text = child.attribute ("value");

        if (text == nullptr || readNumber (*text) != slot.raw)
            child.setAttribute ("value", valueText ((double) slot.raw));
    }
}

StateElement HostValues::copyState()
{
    flush();
    return tree;
}

//==============================================================================
Player::Player()
{
    loadDefaultControllerMap (instrument.controllers);
}

bool Player::selectProgram (int index)
{
    float plain[numParams];

    if (! instrument.selectProgram (index, plain))
        return false;

    // Every parameter is set, listed or not, so a preset fully defines the sound.
    for (int i = 0; i < numParams; ++i)
        values.setPlain (i, plain[i]);

    return true;
}

std::string Player::restoreState (const void* data, std::size_t size)
{
    StoredState stored;

    if (auto why = readState (data, size, stored); ! why.empty())
        return why;

    // The map is the instrument's, written back from it with every state.
    ControllerMap map;
    readControllerMap (stored.tree, map);
    writeControllerMap (ControllerMap(), stored.tree);

    instrument.currentProgram.store (stored.program);
    values.replaceState (stored.tree);
    instrument.controllers.copyFrom (map);
    return {};
}

std::vector<std::uint8_t> Player::saveState()
{
    // The program number goes on the copy only; the live state never carries it.
    auto state = values.copyState();
    state.setAttribute ("program", std::to_string (instrument.currentProgram.load()));
    writeControllerMap (instrument.controllers, state);
    return writeStateTree (state);
}

void Player::prepare (double sampleRate, int blockSize)
{
    instrument.prepare (sampleRate, blockSize, Instrument::LongBlocks::whole);
    // The effects the values switch on sound from the first block on lines written here.
    Settings now {};

    for (int i = 0; i < numParams; ++i)
        now[i] = values.raw (i);

    instrument.engine.readyEffectsFor (now);
    scratchLeft.assign ((std::size_t) std::max (64, blockSize), 0.0f);
    scratchRight = scratchLeft;
}

void Player::process (AudioBlock& out, const BlockEvent* events, std::size_t numEvents, std::int64_t, double bpm)
{
    dsp::ScopedFlushDenormals noDenormals;
    const int n = out.getNumSamples();

    // A parameter a controller moved keeps the controller's value.
    for (int i = 0; i < numParams; ++i)
        if (std::isnan (instrument.controllerMove (i)))
            instrument.setValue (i, values.raw (i));

    instrument.setTempo (bpm);

    if ((std::size_t) n > scratchLeft.size())
    {
        scratchLeft.resize ((std::size_t) n);
        scratchRight.resize ((std::size_t) n);
    }

    float* left = scratchLeft.data();
    float* right = scratchRight.data();

    instrument.beginBlock (left, right, n);

    for (std::size_t e = 0; e < numEvents; ++e)
    {
        instrument.renderUntil (events[e].position);
        const auto& bytes = events[e].message->bytes;
        instrument.dispatch (bytes.data(), bytes.size());
    }

    instrument.endBlock();

    if (out.getNumChannels() >= 2)
    {
        std::copy (left, left + n, out.getWritePointer (0));
        std::copy (right, right + n, out.getWritePointer (1));
    }
    else if (out.getNumChannels() == 1)
    {
        // The mono fold-down: each side at half level.
        auto* mono = out.getWritePointer (0);

        for (int i = 0; i < n; ++i)
            mono[i] = 0.5f * left[i] + 0.5f * right[i];
    }
}

} // namespace tav::render
