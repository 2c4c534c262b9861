#pragma once

// The LV2 plug-in's ports, shared by the plug-in and the program that writes its description.

#include "plugin/ParamTable.h"

#include <cstdint>

namespace tav::lv2
{

// Set by the build from the one place that names it.
constexpr const char* pluginUri = TAVIK_LV2_URI;

// The state property the framework's LV2 wrapper stored the whole state under (a string in
// the framework's text form of the state block), and the one its presets carried a program
// number in. Songs saved with that wrapper hold them, so they stay the plug-in's keys. The
// editor selects a program with a patch:Set of the program property on the event input.
constexpr const char* stateStringUri = TAVIK_LV2_URI ":StateString";
constexpr const char* programUri = TAVIK_LV2_URI ":Program";

// The editor's controller map edits, each a patch:Set on the event input whose value is a
// parameter's index: learn waits for the next controller to bind it to that parameter (-1
// stops waiting); forget unbinds the parameter.
constexpr const char* learnControllerUri = TAVIK_LV2_URI ":LearnController";
constexpr const char* forgetControllerUri = TAVIK_LV2_URI ":ForgetController";

// What the plug-in tells the editor about its controller map, as patch:Sets on the notify
// output: the controller map property with controller * 256 + (parameter + 1) for one
// controller (a parameter of -1: unmapped), or -1 for "no controller is mapped"; the learn
// property with the parameter waiting for a controller (-1: none); and a parameter's property
// (the plug-in's URI, "#" and the parameter's id) with the float value a controller gave it,
// which the port does not show. The editor asks for the whole map with a patch:Get on the
// event input.
constexpr const char* controllerMapUri = TAVIK_LV2_URI ":ControllerMap";

// Ports 0 .. 37 are the parameters in table order; their symbols are the parameter ids.
enum Port : std::uint32_t
{
    midiInPort = numParams, // atom sequence: MIDI events, time:Position, the editor's patch:Set
    leftOutPort,
    rightOutPort,
    peakPort,    // output control: the output peak of the last block, for a level lamp
    programPort, // output control: the program selected last, for the editor's program box
    notifyPort,  // atom sequence out: the controller map, for the editor
    numPorts
};

} // namespace tav::lv2
