#include "instrument/ControllerMap.h"
#include "instrument/StateCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tav
{

namespace
{
const char* const mapTag = "CONTROLLERS";
const char* const entryTag = "CC";

// A controller number as the map's text gives it: plain decimal digits only.
int controllerNumber (const std::string& text)
{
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

    forget (param);
    target[controller].store ((std::int8_t) param, std::memory_order_relaxed);
    return true;
}

void ControllerMap::forget (int param) noexcept
{
    for (auto& t : target)
        if (t.load (std::memory_order_relaxed) == param)
            t.store (-1, std::memory_order_relaxed);
}

void ControllerMap::clear() noexcept
{
    for (auto& t : target)
        t.store (-1, std::memory_order_relaxed);
}

int ControllerMap::parameterFor (int controller) const noexcept
{
    return controller >= 0 && controller < numControllers ? target[controller].load (std::memory_order_relaxed) : -1;
}

int ControllerMap::controllerFor (int param) const noexcept
{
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

    int param = learning.load (std::memory_order_relaxed);

    // The editor may stop waiting at the same moment: only the one who ends the wait binds.
    if (param < 0 || ! learning.compare_exchange_strong (param, -1, std::memory_order_relaxed))
        return -1;

    return bind (controller, param) ? param : -1;
}

void ControllerMap::copyFrom (const ControllerMap& other) noexcept
{
    for (int c = 0; c < numControllers; ++c)
        target[c].store (other.target[c].load (std::memory_order_relaxed), std::memory_order_relaxed);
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
        return p <= 0.0f ? row.minValue : row.minValue + span * std::exp (std::log (p) / skew);
    }

    return row.minValue + span * p;
}

void writeControllerMap (const ControllerMap& map, StateElement& root)
{
    auto& children = root.children;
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
            entry.attributes = { { "number", std::to_string (c) }, { "param", paramTable()[p].id } };
            element.children.push_back (std::move (entry));
        }
    }

    children.push_back (std::move (element));
}

std::string readControllerMap (const StateElement& root, ControllerMap& map)
{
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

} // namespace tav
