// Feeds arbitrary bytes to setStateInformation as a host or a state file would.
//
// Whatever the bytes, the processor must not crash or hang, every parameter must stay finite
// and inside its range, a refused block must leave the program number alone, and an accepted
// state must survive a save and a load into a second instance unchanged. The state codec
// that every format reads through must accept what it writes: an accepted block's tree,
// written and read again, is the same tree with the same values.
#include "instrument/StateCodec.h"
#include "plugin/SableProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

std::vector<float> valuesOf (SableProcessor& p)
{
    std::vector<float> values;

    for (int i = 0; i < tav::numParams; ++i)
        values.push_back (p.rawValues[(size_t) i]->load());

    return values;
}

void fail (const char* what, int row)
{
    std::fprintf (stderr, "state fuzzer: %s (parameter %d)\n", what, row);
    std::abort();
}

void checkInRange (SableProcessor& p)
{
    const auto* table = tav::paramTable();

    for (int i = 0; i < tav::numParams; ++i)
    {
        const float v = p.rawValues[(size_t) i]->load();

        if (! std::isfinite (v))
            fail ("a parameter is not a finite number", i);

        if (v < table[i].minValue || v > table[i].maxValue)
            fail ("a parameter is outside its range", i);
    }
}

struct Rig
{
    juce::ScopedJuceInitialiser_GUI juce;
    SableProcessor target, copy;
};

Rig* rig = nullptr;

bool sameTree (const tav::StateElement& a, const tav::StateElement& b)
{
    if (a.tag != b.tag || a.attributes != b.attributes || a.children.size() != b.children.size())
        return false;

    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (! sameTree (a.children[i], b.children[i]))
            return false;

    return true;
}

void checkCodecRoundTrip (const std::uint8_t* data, std::size_t size)
{
    tav::StoredState first;

    if (! tav::readState (data, size, first).empty())
        return;

    const auto written = tav::writeStateTree (first.tree);
    tav::StoredState second;

    if (! tav::readState (written.data(), written.size(), second).empty())
        fail ("the codec refused a block it wrote", -1);

    if (! sameTree (first.tree, second.tree) || first.program != second.program)
        fail ("the codec's tree changed through a write and a read", -1);

    for (int i = 0; i < tav::numParams; ++i)
        if (std::memcmp (&first.values[i], &second.values[i], sizeof (float)) != 0)
            fail ("the codec's value changed through a write and a read", i);
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Lives until exit: the framework's singletons must outlast the processors.
    rig = new Rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t) std::numeric_limits<int>::max())
        return 0;

    checkCodecRoundTrip (data, size);

    auto& target = rig->target;

    // A distinctive starting point: a preset, one edit and its program number.
    target.setCurrentProgram (12);
    auto* cutoff = target.parameters.getParameter ("cutoff");
    cutoff->setValueNotifyingHost (cutoff->convertTo0to1 (777.0f));
    const auto before = valuesOf (target);

    target.setStateInformation (data, (int) size);
    checkInRange (target);

    if (valuesOf (target) == before)
    {
        if (target.getCurrentProgram() != 12)
            fail ("the program changed while every parameter stayed", -1);

        return 0;
    }

    // Accepted: the state must travel through a saved block unchanged.
    juce::MemoryBlock saved;
    target.getStateInformation (saved);
    rig->copy.setStateInformation (saved.getData(), (int) saved.getSize());

    if (rig->copy.getCurrentProgram() != target.getCurrentProgram())
        fail ("the program number did not survive a save and load", -1);

    const auto restored = valuesOf (rig->copy);
    const auto accepted = valuesOf (target);

    for (int i = 0; i < tav::numParams; ++i)
    {
        // The parameter state skips a value equal to the one it last set, so whether a value
        // passes once more through the range's normalising can depend on what the instance
        // held before: the two may differ in their last bits, never by more.
        const auto& row = tav::paramTable()[i];
        if (std::abs (restored[(size_t) i] - accepted[(size_t) i]) > 1.0e-5f * (row.maxValue - row.minValue))
        {
            std::fprintf (stderr, "state fuzzer: %s was %g, after a save and load %g\n",
                tav::paramTable()[i].id, (double) accepted[(size_t) i], (double) restored[(size_t) i]);
            fail ("a value did not survive a save and load", i);
        }
    }

    return 0;
}
