#pragma once

// The LV2 plug-in around the instrument: control ports read once per run(), MIDI, tempo and
// the editor's program choice from an atom sequence applied at their frame offsets, two
// audio outputs, the peak port and the program port.

#include "instrument/Instrument.h"
#include "instrument/StateCodec.h"
#include "lv2/Ports.h"
#include "lv2/StateBlock.h"

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace tav::lv2
{

class Plugin
{
public:
    // maxBlock: the longest block the host announced; longer ones are rendered in pieces.
    Plugin (double sampleRate, int maxBlock, LV2_URID_Map& map);

    void connect (std::uint32_t port, void* data);
    void activate();
    void run (std::uint32_t frames);

    LV2_State_Status save (LV2_State_Store_Function store, LV2_State_Handle handle);
    LV2_State_Status restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

    // The plain value each parameter has now, and the program selected last.
    float value (int index) const { return values[index].load (std::memory_order_relaxed); }
    std::int32_t program() const { return instrument.currentProgram.load (std::memory_order_relaxed); }

    tav::Instrument instrument;
    tav::Engine& engine = instrument.engine;

private:
    struct Urids
    {
        LV2_URID atomBlank, atomObject, atomSequence, atomFloat, atomDouble, atomInt, atomLong, atomString;
        LV2_URID midiEvent, timePosition, timeBpm, stateString, program, learnController, forgetController;
        LV2_URID atomUrid, patchSet, patchProperty, patchValue;
        LV2_URID patchGet, controllerMap;
        LV2_URID parameter[numParams];
    };

    Urids uris {};
    double sampleRate;
    int maxBlock;

    // An unconnected control port reads its own last value, so it never looks moved.
    const float* controls[numParams] {};
    bool connected[numParams] {};
    const LV2_Atom_Sequence* midiIn = nullptr;
    float* outputs[2] {};
    float* peakOut = nullptr;
    float* programOut = nullptr;
    LV2_Atom_Sequence* notifyOut = nullptr;
    LV2_Atom_Forge forge {};

    // The controller map as the editor was last told it, and the parameter it was told waits.
    std::int8_t reportedMap[ControllerMap::numControllers];
    int reportedLearning = -1;
    bool reportWholeMap = false;
    // reportedMap is the map as it stood at this count of its changes; false until then.
    bool reportedMapCurrent = false;
    std::uint32_t reportedChanges = 0;
    // Parameters whose controller-given value the editor has not been told yet.
    bool valueToReport[numParams] {};

    // A parameter follows its port when the port's value changes. After a state is restored,
    // a port the host left at its default does not undo the restored value (a song saved
    // before the ports existed, or a host that keeps no value for them); any other port
    // value is the host's and takes over.
    std::atomic<float> values[numParams];
    float lastPort[numParams] {};
    bool portSeen[numParams] {};
    bool adoptPort[numParams] {};
    // Every connected port has been read since the last restore or connection, and the
    // engine's settings hold the values: a block in which no port moved changes nothing.
    bool controlsCurrent = false;
    std::int32_t bankSize = 0;
    StateElement keptTree;
    bool hasKeptTree = false;

    // Off the audio thread: writes the lines of the effects the next blocks switch on.
    void readyEffects();
    bool portTakesOver (int index, float port) const;
    void readControls();
    void readPosition (const LV2_Atom_Object_Body* body, std::uint32_t size);
    void readPatchSet (const LV2_Atom_Object_Body* body, std::uint32_t size);
    void readProgramChoice (std::int32_t index);
    // Values the map's controllers gave parameters become the plug-in's own: saved with the
    // state, kept until the parameter's port moves.
    void takeControllerMoves();
    // Tells the editor what changed in the map since it was last told, as far as the notify
    // output holds it (the rest follows in the next blocks).
    void reportControllers();
    // A patch:Set of the property, forged up to its value; false when the output is full.
    bool openReport (LV2_URID property, LV2_Atom_Forge_Frame& object);
    bool reportOne (LV2_URID property, std::int32_t number);
    bool reportValue (LV2_URID property, float value);
    void selectProgram (std::int32_t index);
    void setAll (const float* plain, std::int32_t program);
};

} // namespace tav::lv2
