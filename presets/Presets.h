#pragma once

#include <utility>
#include <vector>

namespace tav
{

// A factory sound: every parameter it does not list takes its table default.
struct Preset
{
    const char* name;
    const char* category;
    std::vector<std::pair<const char*, float>> params; // (parameter id, plain value)
};

// The 32 factory presets, sorted by category; built once on first use, any thread.
const std::vector<Preset>& presets();

// The nine category names in display order, null-terminated.
const char* const* presetCategories();

} // namespace tav
