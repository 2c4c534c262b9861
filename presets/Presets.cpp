/*
 * Serves the factory preset bank and the category names from function-local statics, built on
 * first call.
 */
#include "presets/Presets.h"

namespace tav
{

const std::vector<Preset>& presets()
{
    static const std::vector<Preset> bank { { "Init", "Init", {} } };
    return bank;
}

const char* const* presetCategories()
{
    static const char* const names[] = { "Init", "Bass", "Pad", "Strings", "Brass", "Keys", "Lead", "Arp", "FX", nullptr };
    return names;
}

} // namespace tav
