#pragma once

// The instrument every format plays: the engine with what the formats share around it.
//
//   Instrument        the 38 plain values in, the host's tempo, MIDI bytes to engine calls,
//                     a block rendered in spans cut at its events, the peak, the factory
//                     programs and the program selected last
//   engine/Engine.h   the sound itself
//
// A format adapts its host to these calls and keeps only what is its own: the processor
// (plugin/) its parameter objects, the on-screen keyboard and the host's notification; the
// LV2 plug-in (lv2/) its ports, URIDs and atoms. Everything here but prepare() runs on the
// audio thread without allocating, locking or throwing.

#include "engine/Engine.h"
#include "instrument/ControllerMap.h"
#include "plugin/ParamTable.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tav
{

class Instrument
{
public:
    Instrument() noexcept;

    // How a block longer than the one announced to prepare() is rendered: in pieces of the
    // announced length, nothing growing on the audio thread; or whole, the scratch growing
    // to it once (a host that delivers more than it announced is rare, and the whole block
    // is what one call renders).
    enum class LongBlocks
    {
        inPieces,
        whole
    };

    // Voices, held notes and effect tails start afresh; values, program and tempo stay.
    // Sizes the scratch for blocks of up to maxBlock frames (never fewer than 64).
    void prepare (double sampleRate, int maxBlock, LongBlocks longBlocks);

    // Parameter `index` takes this plain value: limited to the table's range, and the
    // table's default for a value that is not a number.
    void setValue (int index, float plain) noexcept;

    // The host's tempo, taken only strictly between 20 and 400 bpm; anything else (not a
    // number included) keeps the tempo there was. Returns whether it was taken.
    bool setTempo (double bpm) noexcept;

    // One MIDI message, on any channel. Only complete channel messages (three bytes) whose
    // data bytes have seven bits are played; a note-off needs only a seven-bit note number.
    // A controller the map names sets its parameter's value here and now (and is recorded
    // for the format, below); one a control waits to learn is bound to it first.
    void dispatch (const std::uint8_t* data, std::size_t numBytes) noexcept;

    // The value a mapped controller gave parameter `index` that the format has not yet made
    // its own (its host's value, its port): not a number when there is none. Any thread.
    float controllerMove (int index) const noexcept { return controllerMoves[index].load (std::memory_order_relaxed); }

    // The format has made the move it read as `plain` its own: the record is cleared unless a
    // later move has replaced it since. Any thread.
    void settleControllerMove (int index, float plain) noexcept;

    // One block, cut at its events: beginBlock, then for each event in order renderUntil
    // its position (clamped into the block) before applying it, then endBlock.
    //
    // The samples go to `left` and `right`, each `frames` long. Either may be null (it is
    // rendered into the scratch and dropped), and the right may share samples with the
    // left (it is rendered into the scratch and copied after the left's samples, as two
    // separate copies would give it).
    void beginBlock (float* left, float* right, int frames) noexcept;
    void renderUntil (std::int64_t position) noexcept;
    void endBlock() noexcept;

    // The output meter's level after the last block.
    float peak() const noexcept { return engine.peak; }

    // The frames the scratch holds: the longest block rendered whole.
    int scratchLength() const noexcept { return (int) scratchLeft.size(); }

    // The factory programs: the preset bank's entries, in its order.
    static int numPrograms();
    static const char* programName (int index);

    // The plain values of program `index`: what it lists (its last entry for a parameter
    // it names twice), the table's defaults elsewhere, so a program fully defines the sound.
    static void programValues (int index, float* plain);

    // Makes `index` the current program and gives its values in `plain` for the format to
    // apply as it applies values; false (nothing changed) for an index outside the bank.
    bool selectProgram (int index, float* plain);

    Engine engine;

    // The program selected last, by a host, an editor or a restored state; any thread.
    std::atomic<std::int32_t> currentProgram { 0 };

    // Which controller moves which parameter; the editor binds, forgets and learns from any
    // thread.
    ControllerMap controllers;

    // The last controller number that arrived other than the fixed ones (mapped or not), -1
    // before any; any thread.
    std::atomic<int> lastController { -1 };

private:
    void renderSpan (int from, int to) noexcept;
    void controllerMoved (int controller, int value) noexcept;

    std::atomic<float> controllerMoves[numParams];
    // The coarse half last sent on each controller that can lead a 14-bit pair.
    std::uint8_t coarse[32] {};

    std::vector<float> scratchLeft, scratchRight;
    LongBlocks longBlocks = LongBlocks::inPieces;

    // The block being rendered.
    float* blockLeft = nullptr;
    float* blockRight = nullptr;
    int blockFrames = 0;
    int rendered = 0;
    bool rightDirect = false;
};

} // namespace tav
