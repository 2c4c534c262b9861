/*
 * Keeps a table of atomic entries, one per controller, each holding the index of the parameter it
 * moves or -1. Every change to the table bumps a change counter that readers poll. Learning hands
 * a waiting parameter to the first mappable controller that claims it with a compare-exchange.
 * controllerValue turns a controller position into a parameter value. The rest stores the map as a
 * child of a state tree, and loads or saves a default map file, which is saved through a temporary
 * file and a rename.
 */
#include "instrument/ControllerMap.h"
#include "instrument/StateCodec.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tav
{

namespace
{
const char* const mapTag = "CONTROLLERS";
const char* const entryTag = "CC";

// A controller number as the map's text gives it: plain decimal digits only.
int controllerNumber (const std::string& text)
{
    // More than three characters is rejected before the loop, so n stays at most 999 and cannot
    // overflow. Leading zeros are accepted ("007" gives 7). The range itself is left to mappable.
    if (text.empty() || text.size() > 3)
        return -1;

    int n = 0;

    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return -1;

        n = n * 10 + (c - '0');
    }

    return n;
}
} // namespace

ControllerMap::ControllerMap() noexcept
{
    // Sets every entry to -1, so a new map binds nothing and its change count starts at 1.
    clear();
}

bool ControllerMap::mappable (int controller) noexcept
{
    return controller >= 0 && controller < numControllers && controller != 1 && controller != 64;
}

bool ControllerMap::bind (int controller, int param) noexcept
{
    if (! mappable (controller) || param < 0 || param >= numParams)
        return false;

    // Clearing the parameter's old controller first keeps one controller per parameter.
    // Overwriting the entry drops whatever this controller moved before, so a bind never leaves
    // two entries for either side.
    forget (param);
    target[controller].store ((std::int8_t) param, std::memory_order_relaxed);
    changed();
    return true;
}

void ControllerMap::forget (int param) noexcept
{
    // Scans all 120 entries, so a parameter that was never bound costs a full pass and still bumps
    // the count.
    for (auto& t : target)
        if (t.load (std::memory_order_relaxed) == param)
            t.store (-1, std::memory_order_relaxed);
    changed();
}

void ControllerMap::release (int controller) noexcept
{
    if (controller >= 0 && controller < numControllers)
        target[controller].store (-1, std::memory_order_relaxed);
    changed();
}

void ControllerMap::clear() noexcept
{
    for (auto& t : target)
        t.store (-1, std::memory_order_relaxed);
    changed();
}

int ControllerMap::parameterFor (int controller) const noexcept
{
    return controller >= 0 && controller < numControllers ? target[controller].load (std::memory_order_relaxed) : -1;
}

int ControllerMap::controllerFor (int param) const noexcept
{
    // The param >= 0 check matters: without it, asking for -1 would return the first unmapped
    // controller.
    for (int c = 0; c < numControllers; ++c)
        if (param >= 0 && target[c].load (std::memory_order_relaxed) == param)
            return c;

    return -1;
}

bool ControllerMap::empty() const noexcept
{
    for (const auto& t : target)
        if (t.load (std::memory_order_relaxed) >= 0)
            return false;

    return true;
}

int ControllerMap::learnFrom (int controller) noexcept
{
    if (! mappable (controller))
        return -1;

    // Only the caller whose compare-exchange swaps param for -1 binds. A loser, or one that finds
    // no parameter waiting, returns -1 and binds nothing.
    int param = learning.load (std::memory_order_relaxed);

    // The editor may stop waiting at the same moment: only the one who ends the wait binds.
    if (param < 0 || ! learning.compare_exchange_strong (param, -1, std::memory_order_relaxed))
        return -1;

    // The wait has already ended here, so a parameter outside the table is dropped rather than
    // kept waiting.
    return bind (controller, param) ? param : -1;
}

void ControllerMap::copyFrom (const ControllerMap& other) noexcept
{
    // Copied entry by entry, not as one step. A reader polling the count sees the move only after
    // every entry has been stored.
    for (int c = 0; c < numControllers; ++c)
        target[c].store (other.target[c].load (std::memory_order_relaxed), std::memory_order_relaxed);
    changed();
}

float controllerValue (const ParamInfo& row, float position) noexcept
{
    const float p = std::clamp (position, 0.0f, 1.0f);

    if (row.choices != nullptr)
    {
        // Equal shares of the travel for each choice, the last one reached at the top.
        const int count = (int) std::lround (row.maxValue - row.minValue) + 1;
        return row.minValue + (float) std::min (count - 1, (int) (p * (float) count));
    }

    const float span = row.maxValue - row.minValue;

    if (row.centre > 0.0f)
    {
        // The host fader's skew: its centre value sits at the middle of the travel.
        const float skew = std::log (0.5f) / std::log ((row.centre - row.minValue) / span);
        // Zero is handled apart because log (0) is minus infinity.
        return p <= 0.0f ? row.minValue : row.minValue + span * std::exp (std::log (p) / skew);
    }

    return row.minValue + span * p;
}

void writeControllerMap (const ControllerMap& map, StateElement& root)
{
    auto& children = root.children;
    // Removing any earlier <CONTROLLERS> children first keeps repeated writes from piling up
    // copies.
    children.erase (std::remove_if (children.begin(), children.end(), [] (const StateElement& e) { return e.tag == mapTag; }),
        children.end());

    if (map.empty())
        return;

    StateElement element;
    element.tag = mapTag;

    for (int c = 0; c < ControllerMap::numControllers; ++c)
    {
        if (const int p = map.parameterFor (c); p >= 0)
        {
            StateElement entry;
            entry.tag = entryTag;
            // The parameter is stored by its id, and the reader looks the id up again with
            // paramIndex.
            entry.attributes = { { "number", std::to_string (c) }, { "param", paramTable()[p].id } };
            element.children.push_back (std::move (entry));
        }
    }

    children.push_back (std::move (element));
}

std::string readControllerMap (const StateElement& root, ControllerMap& map)
{
    // Clearing first means the map ends up holding only what this tree holds.
    map.clear();
    std::string skipped;

    auto skip = [&skipped] (const std::string& what)
    {
        skipped += skipped.empty() ? "Controller map: skipped " : "; ";
        skipped += what;
    };

    for (const auto& element : root.children)
    {
        if (element.tag != mapTag)
            continue;

        for (const auto& entry : element.children)
        {
            if (entry.tag != entryTag)
                continue;

            const auto* numberText = entry.attribute ("number");
            const auto* id = entry.attribute ("param");
            const int number = numberText != nullptr ? controllerNumber (*numberText) : -1;
            const int param = id != nullptr ? paramIndex (id->c_str()) : -1;
            const std::string name = "controller " + (numberText != nullptr ? *numberText : std::string ("(none)"));

            if (! ControllerMap::mappable (number))
                skip (name + " (not a controller that can be mapped)");
            else if (param < 0)
                skip (name + " (no parameter \"" + (id != nullptr ? *id : std::string()) + "\")");
            else if (map.parameterFor (number) >= 0 || map.controllerFor (param) >= 0)
                skip (name + " (mapped twice)");
            else
                map.bind (number, param);
        }
    }

    return skipped;
}

std::string defaultControllerMapPath()
{
    const char* data = std::getenv ("XDG_DATA_HOME");
    std::string folder;

    // Only an absolute path counts; otherwise the folder everyone's data goes to by default.
    if (data != nullptr && data[0] == '/')
        folder = data;
    else if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] == '/')
        folder = std::string (home) + "/.local/share";
    else
        return {};

    return folder + "/tavik/controllers";
}

std::string loadDefaultControllerMap (ControllerMap& map)
{
    map.clear();
    const auto path = defaultControllerMapPath();

    if (path.empty())
        return {};

    std::ifstream in (path, std::ios::binary);

    if (! in)
        return {};

    // A map is a few hundred bytes; anything far larger is not one.
    constexpr std::size_t largest = 1 << 20;
    std::vector<char> bytes;
    bytes.reserve (4096);
    char c;

    // Reads at most one byte past the limit, which is enough to tell an oversized file from one
    // exactly at the limit.
    while (bytes.size() <= largest && in.get (c))
        bytes.push_back (c);

    if (bytes.size() > largest)
        return "The default controller map (" + path + ") is too large to be one; no map was loaded.";

    StoredState stored;

    if (auto why = readState (bytes.data(), bytes.size(), stored); ! why.empty())
        return "The default controller map (" + path + ") could not be read: " + why + ".";

    // The text returned is readControllerMap's list of skipped entries, empty when every entry was
    // bound.
    return readControllerMap (stored.tree, map);
}

std::string saveDefaultControllerMap (const ControllerMap& map)
{
    const auto path = defaultControllerMapPath();

    if (path.empty())
        return "There is no data folder to keep the default controller map in (neither XDG_DATA_HOME nor HOME is set).";

    // Each folder on the way, as far as it is missing.
    for (auto slash = path.find ('/', 1); slash != std::string::npos; slash = path.find ('/', slash + 1))
        if (::mkdir (path.substr (0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return "The folder " + path.substr (0, slash) + " could not be made: " + std::strerror (errno) + ".";

    StateElement root;
    root.tag = "Tavik";
    writeControllerMap (map, root);
    const auto block = writeStateTree (root);

    // A file of this process's own beside the target, renamed over it: two instances saving
    // at once each write whole files, and the last rename wins.
    const auto temporary = path + ".tmp-" + std::to_string ((long) ::getpid()) + "-" + std::to_string ((unsigned long) (std::uintptr_t) &map);
    std::FILE* f = std::fopen (temporary.c_str(), "wb");

    if (f == nullptr)
        return "The default controller map could not be written to " + path + ": " + std::strerror (errno) + ".";

    const bool written = std::fwrite (block.data(), 1, block.size(), f) == block.size();
    const bool closed = std::fclose (f) == 0;

    if (! written || ! closed || std::rename (temporary.c_str(), path.c_str()) != 0)
    {
        // errno is copied before std::remove, which may change it.
        const std::string why = std::strerror (errno);
        std::remove (temporary.c_str());
        return "The default controller map could not be written to " + path + ": " + why + ".";
    }

    return {};
}

} // namespace tav
