#pragma once

#include "RenderTool.h"
#include "instrument/Instrument.h"
#include "instrument/StateCodec.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tav::render
{

// One parameter's range as a host sees it: the table's, with the fader's skew, whole semitones
// for a row in semitones, and a choice row's index from 0.
struct HostRange
{
    float start = 0.0f, end = 1.0f, interval = 0.0f, skew = 1.0f;
    bool choice = false;

    static HostRange of (const ParamInfo& row);

    // The nearest value the parameter can hold.
    float snap (float plain) const;
    // Plain to normalised and back as the parameter itself converts (snapped).
    float toNormalised (float plain) const;
    float fromNormalised (float normalised) const;
    // The range's own mapping from normalised, not snapped.
    float mapFromNormalised (float normalised) const;
};

// The values the plug-in's processor hands the instrument, held as its parameter objects and
// its stored state hold them: every value a program, --set or a state gives passes through the
// parameter's normalised form and back (twice for a value set, as the parameter and then its
// listener convert it), and a value a state gives that equals the one held is kept as it is.
// Renders and saved states come out bit for bit as the plug-in's.
class HostValues
{
public:
    HostValues();

    // The value the instrument takes for parameter i at each block.
    float raw (int i) const { return slots[(size_t) i].raw; }
    // The default as a host shows it.
    float defaultValue (int i) const;

    // A plain value set as a host sets a parameter (a program's value, --set).
    void setPlain (int i, float plain);

    // A state's tree becomes the live state as it stands: each child that carries a
    // parameter's id, in order, gives it its value (the default without one); a parameter no
    // child names gets a child of its own, and its default.
    void replaceState (const StateElement& tree);

    // The state tree with every value as it is now.
    StateElement copyState();

private:
    struct Slot
    {
        float raw = 0.0f;
        bool needsUpdate = true, listenersNeedCalling = true;
        int child = -1;
    };

    void setNormalised (int i, float normalised);
    void setDenormalised (int i, float plain);
    void flush();

    std::array<HostRange, numParams> ranges;
    std::array<Slot, numParams> slots;
    std::array<int, numParams> idOrder {}; // parameter indices by id, as the tree's children are made
    StateElement tree;
};

// The instrument with what the plug-in's processor keeps around it: the host's values, the
// output channels and the program, played one block at a time.
class Player : public BlockSource
{
public:
    Player();

    // Restores a stored state; an empty text when applied, else why it was refused.
    std::string restoreState (const void* data, std::size_t size);
    // Makes `index` the current program and sets its values; false outside the bank.
    bool selectProgram (int index);
    // The state block the plug-in would save now.
    std::vector<std::uint8_t> saveState();

    void prepare (double sampleRate, int blockSize) override;
    void process (AudioBlock& out, const BlockEvent* events, std::size_t numEvents, std::int64_t position,
        double bpm) override;

    Instrument instrument;
    HostValues values;

private:
    std::vector<float> scratchLeft, scratchRight;
};

} // namespace tav::render
