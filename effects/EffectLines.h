#pragma once

#include "effects/DelayLine.h"

#include <cstdint>

namespace tav
{

// The lines of an effect, sized for the rate but unwritten until the effect first sounds:
// a page of them takes memory only once written, so an instrument whose echo and reverb
// are off costs none of their memory. The audio thread must never be the first to write
// a page (the system would have to find one then), so a written set of zero lines of the
// same lengths waits in a reserve the whole process shares. An effect that starts to
// sound takes it in exchange for its own unwritten lines, whose contents are the very
// same zeros, and a background thread writes the next set for the reserve.
class EffectLines
{
public:
    static constexpr int maxLines = 18;

    EffectLines() = default;
    ~EffectLines();
    EffectLines (const EffectLines&) = delete;
    EffectLines& operator= (const EffectLines&) = delete;

    // Off the audio thread: sizes lines[k] to lengths[k] on fresh, unwritten pages and
    // makes sure that a written set of those lengths waits in the reserve.
    void prepare (DelayLine* const* lines, const int* lengths, int count);

    // Off the audio thread: writes the lines' pages now, for an effect that sounds from
    // its first call.
    void writeNow (DelayLine* const* lines, int count);

    // Every page of the lines is written: the effect may read and write them.
    bool ready() const noexcept { return isReady; }

    // Audio thread, before the effect first reads or writes its lines: takes the written
    // set from the reserve. Only when the reserve has none (more effects of these lengths
    // started within the few milliseconds the background thread takes to write the next)
    // are the lines' own pages written here, and lateWrites counts it.
    void makeReady (DelayLine* const* lines, int count) noexcept;

    std::int64_t lateWrites = 0; // diagnostics

    // The written set of lines waiting in the reserve for this effect's lengths.
    bool reserveHoldsSet() const noexcept;

    struct Set;

private:
    bool isReady = false;
    int slot = -1;
    Set* given = nullptr; // the unwritten lines handed over for a written set, freed in prepare
};

} // namespace tav
