#pragma once

// The presets a CLAP host indexes and loads: the factory programs, kept inside the plug-in and
// named by their number, and the player's own preset files in the user's data folder, read
// through the same store the editor uses.
//
//   presetDiscoveryFactory   one provider, "Tavik presets", that declares the preset file type
//                            and both locations and describes what each holds
//   readPreset               what a location and load key (as the provider declared them)
//                            give the plug-in to apply
//
// Both run on the host's main or indexing threads, never on the audio thread: they read files.

#include "plugin/ParamTable.h"

#include <clap/clap.h>

#include <cstdint>
#include <string>

namespace tav::clap
{

const clap_preset_discovery_factory_t* presetDiscoveryFactory();

// What a preset gives the plug-in.
struct PresetSound
{
    // The factory program a load key names, selected as a program change selects it; -1 for a
    // preset file, whose values are applied with the current program left as it is.
    int program = -1;
    // A preset file's values, each as its parameter takes it (unset for a program).
    float values[numParams] {};
};

// Reads the preset at a location: the program whose number is the load key in the plug-in's
// own location (the location itself null), or the preset file at a path. Returns an empty text
// with `out` filled, or one line saying why nothing can be loaded.
std::string readPreset (std::uint32_t kind, const char* location, const char* loadKey, PresetSound& out);

} // namespace tav::clap
