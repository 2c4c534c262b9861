#include "instrument/Instrument.h"
#include "presets/Presets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tav
{

namespace
{
// The scratch holds at least this many frames, however short the announced block.
constexpr int smallestScratch = 64;

// Whether two spans of n floats share a sample.
bool overlap (const float* a, const float* b, int n)
{
    const auto x = reinterpret_cast<std::uintptr_t> (a), y = reinterpret_cast<std::uintptr_t> (b);
    const auto bytes = (std::uintptr_t) n * sizeof (float);
    return x < y + bytes && y < x + bytes;
}
} // namespace

Instrument::Instrument() noexcept
{
    for (auto& m : controllerMoves)
        m.store (std::numeric_limits<float>::quiet_NaN(), std::memory_order_relaxed);
}

void Instrument::prepare (double sampleRate, int maxBlock, LongBlocks howLongBlocks)
{
    longBlocks = howLongBlocks;
    engine.prepare (sampleRate, maxBlock);
    scratchLeft.assign ((std::size_t) std::max (smallestScratch, maxBlock), 0.0f);
    scratchRight = scratchLeft;
}

void Instrument::setValue (int index, float plain) noexcept
{
    // A host can send any value, not-a-number included: the engine only ever sees finite
    // values in range.
    const auto& row = paramTable()[index];
    engine.settings[index] = std::isfinite (plain) ? std::clamp (plain, row.minValue, row.maxValue) : row.defaultValue;
}

bool Instrument::setTempo (double bpm) noexcept
{
    if (! (bpm > 20.0 && bpm < 400.0))
        return false;

    engine.bpm = (float) bpm;
    return true;
}

void Instrument::dispatch (const std::uint8_t* data, std::size_t numBytes) noexcept
{
    // Channel messages shorter than their three bytes are malformed or carry nothing used.
    if (data == nullptr || numBytes < 3)
        return;

    const int status = data[0] & 0xf0;
    const int data1 = data[1];
    const int data2 = data[2];

    // A byte with its top bit set is a status byte, never data: a message carrying one where
    // its data belongs is malformed and ignored. A note-off only needs its note number (its
    // release velocity is not used), so a damaged velocity never leaves a note hanging.
    if (data1 > 127)
        return;

    if (status == 0x80 || (status == 0x90 && data2 == 0))
    {
        engine.noteOff (data1);
        return;
    }

    if (data2 > 127)
        return;

    if (status == 0x90)
    {
        engine.noteOn (data1, (float) data2 * (1.0f / 127.0f));
    }
    else if (status == 0xb0 && data1 == 64)
    {
        engine.setSustain (data2 >= 64);
    }
    else if (status == 0xe0)
    {
        engine.pitchWheel = (float) ((data2 * 128 + data1) - 8192) / 8192.0f;
    }
    else if (status == 0xb0 && data1 == 1)
    {
        engine.modWheel = (float) data2 / 127.0f;
    }
    else if (status == 0xb0 && data1 == 123)
    {
        engine.allNotesOff (false);
    }
    else if (status == 0xb0 && data1 == 120)
    {
        engine.allNotesOff (true);
    }
    else if (status == 0xb0)
    {
        controllerMoved (data1, data2);
    }
}

void Instrument::controllerMoved (int controller, int value) noexcept
{
    lastController.store (controller, std::memory_order_relaxed);
    controllers.learnFrom (controller);

    int param = controllers.parameterFor (controller);
    float position = 0.0f;

    if (param >= 0)
    {
        // A coarse half alone is a 7-bit controller; the fine half that may follow refines it.
        if (controller < 32)
            coarse[controller] = (std::uint8_t) value;

        position = (float) value * (1.0f / 127.0f);
    }
    else if (controller >= 32 && controller < 64 && (param = controllers.parameterFor (controller - 32)) >= 0)
    {
        position = (float) (coarse[controller - 32] * 128 + value) * (1.0f / 16383.0f);
    }
    else
    {
        return;
    }

    const float plain = controllerValue (paramTable()[param], position);
    engine.settings[param] = plain;
    controllerMoves[param].store (plain, std::memory_order_relaxed);
}

void Instrument::settleControllerMove (int index, float plain) noexcept
{
    controllerMoves[index].compare_exchange_strong (plain, std::numeric_limits<float>::quiet_NaN(), std::memory_order_relaxed);
}

void Instrument::beginBlock (float* left, float* right, int frames) noexcept
{
    blockLeft = left;
    blockRight = right;
    blockFrames = std::max (0, frames);
    rendered = 0;
    rightDirect = right != nullptr && ! (left != nullptr && overlap (left, right, blockFrames));

    // Only a host that delivers more than it announced makes this grow, and only where a
    // side is rendered through the scratch.
    const bool usesScratch = left == nullptr || ! rightDirect;
    if (longBlocks == LongBlocks::whole && usesScratch && blockFrames > scratchLength())
    {
        scratchLeft.resize ((std::size_t) blockFrames);
        scratchRight.resize ((std::size_t) blockFrames);
    }
}

void Instrument::renderUntil (std::int64_t position) noexcept
{
    const auto to = (int) std::clamp<std::int64_t> (position, 0, blockFrames);

    if (to > rendered)
    {
        renderSpan (rendered, to);
        rendered = to;
    }
}

void Instrument::endBlock() noexcept
{
    if (rendered < blockFrames)
        renderSpan (rendered, blockFrames);

    rendered = blockFrames;
}

void Instrument::renderSpan (int from, int to) noexcept
{
    // In pieces, nothing grows here: none longer than the scratch. Whole: one call for the
    // span, which the scratch was grown to hold.
    const bool whole = longBlocks == LongBlocks::whole;

    while (from < to)
    {
        const int n = whole ? to - from : std::min (to - from, scratchLength());
        float* left = blockLeft != nullptr ? blockLeft + from : scratchLeft.data();
        float* right = rightDirect ? blockRight + from : scratchRight.data();
        engine.process (left, right, n);

        if (blockRight != nullptr && ! rightDirect)
            std::memcpy (blockRight + from, right, (std::size_t) n * sizeof (float));

        from += n;
    }
}

int Instrument::numPrograms()
{
    return (int) presets().size();
}

const char* Instrument::programName (int index)
{
    const auto& bank = presets();
    return (unsigned int) index < (unsigned int) bank.size() ? bank[(std::size_t) index].name : "";
}

void Instrument::programValues (int index, float* plain)
{
    const auto* table = paramTable();
    const auto& preset = presets()[(std::size_t) index];

    for (int i = 0; i < numParams; ++i)
    {
        plain[i] = table[i].defaultValue;
        for (const auto& [id, v] : preset.params)
            if (std::strcmp (id, table[i].id) == 0)
                plain[i] = v;
    }
}

bool Instrument::selectProgram (int index, float* plain)
{
    if ((unsigned int) index >= (unsigned int) numPrograms())
        return false;

    programValues (index, plain);
    currentProgram.store (index, std::memory_order_relaxed);
    return true;
}

} // namespace tav
