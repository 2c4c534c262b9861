#pragma once

// The controller map: which MIDI controller moves which parameter, and the control waiting to
// learn one.
//
// Controllers 0 .. 119 can be mapped, except 1 (the modulation wheel) and 64 (the sustain
// pedal), which keep their fixed meanings; 120 and above are channel mode messages. One
// controller per parameter. A controller 0 .. 31 is the coarse half of a 14-bit pair: when
// the controller 32 above it is not mapped itself, that one refines the value.
//
// Every entry is an atomic: the editor's thread binds, forgets and learns while the audio
// thread reads and learns, with nothing locked or allocated.

#include "plugin/ParamTable.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tav
{

class ControllerMap
{
public:
    static constexpr int numControllers = 120;

    ControllerMap() noexcept;

    // Whether a controller number can be mapped at all.
    static bool mappable (int controller) noexcept;

    // Controller `controller` moves parameter `param` from now on, and no other controller
    // does; false (nothing changed) for a number that cannot be mapped or a parameter outside
    // the table.
    bool bind (int controller, int param) noexcept;

    // No controller moves parameter `param` any longer.
    void forget (int param) noexcept;
    // Controller `controller` moves nothing any longer.
    void release (int controller) noexcept;
    void clear() noexcept;

    // The parameter a controller moves, or -1.
    int parameterFor (int controller) const noexcept;
    // The controller that moves a parameter, or -1.
    int controllerFor (int param) const noexcept;
    bool empty() const noexcept;

    // The next mappable controller to arrive is bound to `param` (-1: none is waiting).
    void learn (int param) noexcept { learning.store (param, std::memory_order_relaxed); }
    int learningParameter() const noexcept { return learning.load (std::memory_order_relaxed); }

    // The audio thread's side of learning: binds `controller` when a parameter waits for one.
    // Returns the parameter it bound, or -1.
    int learnFrom (int controller) noexcept;

    // Makes this map a copy of another.
    void copyFrom (const ControllerMap& other) noexcept;

    // Counts the changes to the map (not to learning), so a reader that shows the map looks at
    // its entries only when the count has moved since it last looked.
    std::uint32_t changeCount() const noexcept { return changes.load (std::memory_order_acquire); }

private:
    std::atomic<std::int8_t> target[numControllers];
    std::atomic<int> learning { -1 };
    std::atomic<std::uint32_t> changes { 0 };

    void changed() noexcept { changes.fetch_add (1, std::memory_order_release); }
};

// The plain value a controller's position (0 to 1) gives a parameter: across the range the
// host's fader covers, with the same skew, so the middle of the controller's travel is the
// middle of the fader's; a choice row in equal steps.
float controllerValue (const ParamInfo& row, float position) noexcept;

struct StateElement;

// The map in a state's tree: one <CONTROLLERS> child of the root holding a <CC number= param=>
// per entry, the parameter named by its id. Writing replaces any such child, and adds none for
// an empty map, so a state without a map is written as before.
void writeControllerMap (const ControllerMap& map, StateElement& root);

// Reads the map a tree holds into `map` (cleared first). Entries naming an unknown parameter,
// a number that cannot be mapped, or a controller or parameter already taken are skipped, one
// at a time; the returned text says which (empty when none was skipped).
std::string readControllerMap (const StateElement& root, ControllerMap& map);

} // namespace tav

namespace tav
{

// The map new instances start with: a small state block holding only a map, in the user's data
// folder ($XDG_DATA_HOME/tavik/controllers, or ~/.local/share/tavik/controllers), beside the
// user presets. Not for the audio thread.
std::string defaultControllerMapPath();

// Reads the default map into `map` (cleared first). Returns what was wrong with the file, or
// an empty text when it was read whole or there is none.
std::string loadDefaultControllerMap (ControllerMap& map);

// Writes `map` as the default, replacing the file in one step so that an instance reading it
// at the same moment sees the old map or the new one, never half of one. Returns why it could
// not be written, or an empty text.
std::string saveDefaultControllerMap (const ControllerMap& map);

} // namespace tav
