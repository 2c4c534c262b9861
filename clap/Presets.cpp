/*
 * Exposes the plug-in's presets to a CLAP host's preset discovery, and turns a later load request
 * into a PresetSound. The factory creates one Provider per indexer. The Provider's init declares
 * the preset file type and two locations: the factory bank inside the plug-in and the user folder
 * on disk. Its get_metadata then lists each factory program under its decimal index as load key,
 * or the one preset a user file holds. readPreset reads the same pairs back: a decimal key becomes
 * a program number, and a file path is loaded through UserPresetStore, with each value passed
 * through legalValue. splitPath is shared by both paths.
 */
#include "clap/Presets.h"

#include "instrument/Instrument.h"
#include "instrument/UserPresets.h"
#include "instrument/ValueText.h"
#include "presets/Presets.h"

#include <new>

namespace tav::clap
{

namespace
{

constexpr const char* pluginId = "org.tavik.tavik";

// Attached to every described preset, when the receiver accepts plug-in ids, so the host knows
// which plug-in loads it.
const clap_universal_plugin_id_t thisPlugin { "clap", pluginId };

const clap_preset_discovery_provider_descriptor_t providerDescriptor {
    CLAP_VERSION_INIT,
    "org.tavik.tavik.presets",
    "Tavik presets",
    "Tavik"
};

// A category as a preset's feature: hosts match features in lower case.
std::string feature (const std::string& category)
{
    // Only ASCII A to Z are lowered and every other byte is kept, so "Bass Lead" becomes "bass
    // lead".
    std::string out = category;
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
    return out;
}

// The program a load key names: its number in decimal as the provider wrote it, nothing else.
int programOf (const char* loadKey)
{
    if (loadKey == nullptr)
        return -1;
    // Compares against each index's own decimal text, so "07", "+7" or " 7" name no program. Null,
    // or a number at or beyond numPrograms(), gives -1.
    for (int i = 0; i < Instrument::numPrograms(); ++i)
        if (std::to_string (i) == loadKey)
            return i;
    return -1;
}

// A preset file's folder and its name inside it.
void splitPath (const std::string& path, std::string& folder, std::string& file)
{
    const auto slash = path.find_last_of ('/');
    // "/a/b.tavikpreset" gives "/a" and "b.tavikpreset", "/x" gives "/" and "x", and a bare "x"
    // gives "." and "x".
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr (0, slash));
    file = slash == std::string::npos ? path : path.substr (slash + 1);
}

class Provider
{
public:
    explicit Provider (const clap_preset_discovery_indexer_t* i) : indexer (i)
    {
        provider.desc = &providerDescriptor;
        // The static lambdas reach this object through provider_data. destroy deletes the
        // Provider, and with it the struct the host holds, so that pointer is dead afterwards.
        provider.provider_data = this;
        provider.init = [] (const clap_preset_discovery_provider_t* p) { return self (p).init(); };
        provider.destroy = [] (const clap_preset_discovery_provider_t* p) { delete &self (p); };
        provider.get_metadata = [] (const clap_preset_discovery_provider_t* p, std::uint32_t kind, const char* location,
                                    const clap_preset_discovery_metadata_receiver_t* receiver)
        { return self (p).metadata (kind, location, receiver); };
        provider.get_extension = [] (const clap_preset_discovery_provider_t*, const char*) -> const void* { return nullptr; };
    }

    clap_preset_discovery_provider_t provider {};

private:
    const clap_preset_discovery_indexer_t* indexer;
    std::string userFolder;

    static Provider& self (const clap_preset_discovery_provider_t* p) { return *static_cast<Provider*> (p->provider_data); }

    bool init()
    {
        // Without these two callbacks nothing can be declared, and init reports failure.
        if (indexer->declare_filetype == nullptr || indexer->declare_location == nullptr)
            return false;

        const clap_preset_discovery_filetype_t filetype { "Tavik preset", "A sound the player saved in Tavik", "tavikpreset" };
        indexer->declare_filetype (indexer, &filetype);

        const clap_preset_discovery_location_t factory { CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT, "Tavik factory programs",
            CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr };
        indexer->declare_location (indexer, &factory);

        // The folder is declared whether or not it exists yet: the first preset saved makes it.
        userFolder = UserPresetStore::defaultFolder();
        const clap_preset_discovery_location_t user { CLAP_PRESET_DISCOVERY_IS_USER_CONTENT, "Tavik user presets",
            CLAP_PRESET_DISCOVERY_LOCATION_FILE, userFolder.c_str() };
        indexer->declare_location (indexer, &user);
        return true;
    }

    bool metadata (std::uint32_t kind, const char* location, const clap_preset_discovery_metadata_receiver_t* r)
    {
        if (r == nullptr || r->begin_preset == nullptr)
            return false;

        const auto fail = [r] (const std::string& why)
        {
            if (r->on_error != nullptr)
                r->on_error (r, 0, why.c_str());
            return false;
        };

        if (kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN)
        {
            const auto& bank = presets();
            // A false from begin_preset ends the listing early, yet the call still reports
            // success. The key is the index in decimal, exactly what programOf accepts.
            for (int i = 0; i < (int) bank.size(); ++i)
            {
                const auto key = std::to_string (i);
                if (! r->begin_preset (r, bank[(std::size_t) i].name, key.c_str()))
                    break;
                describe (r, CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT, bank[(std::size_t) i].category);
            }
            return true;
        }

        if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE)
            return fail ("Tavik keeps no presets of this kind");
        if (location == nullptr || location[0] == '\0')
            return fail ("no preset file was named");

        std::string folder, file;
        splitPath (location, folder, file);
        // An unreadable file sends its problem text to on_error, when the receiver has one, and
        // the call returns false.
        const auto preset = UserPresetStore (folder).entry (file);
        if (! preset.readable)
            return fail (preset.problem);

        // One preset per file: the file itself is what preset-load reads, with no key.
        if (r->begin_preset (r, preset.name.c_str(), nullptr))
            describe (r, CLAP_PRESET_DISCOVERY_IS_USER_CONTENT, preset.category);
        return true;
    }

    static void describe (const clap_preset_discovery_metadata_receiver_t* r, std::uint32_t flags, const std::string& category)
    {
        if (r->add_plugin_id != nullptr)
            r->add_plugin_id (r, &thisPlugin);
        if (r->set_flags != nullptr)
            r->set_flags (r, flags);
        if (r->add_feature != nullptr && ! category.empty())
            r->add_feature (r, feature (category).c_str());
    }
};

const clap_preset_discovery_factory_t factory {
    [] (const clap_preset_discovery_factory_t*) -> std::uint32_t { return 1; },
    [] (const clap_preset_discovery_factory_t*, std::uint32_t index) { return index == 0 ? &providerDescriptor : nullptr; },
    [] (const clap_preset_discovery_factory_t*, const clap_preset_discovery_indexer_t* indexer,
        const char* id) -> const clap_preset_discovery_provider_t*
    {
        // The id is matched by content against the one descriptor that the index-0 lambda hands
        // out.
        if (indexer == nullptr || id == nullptr || std::string (id) != providerDescriptor.id)
            return nullptr;
        // With nothrow, a failed allocation returns null to the host instead of throwing through
        // the C interface.
        auto* p = new (std::nothrow) Provider (indexer);
        return p != nullptr ? &p->provider : nullptr;
    }
};

} // namespace

const clap_preset_discovery_factory_t* presetDiscoveryFactory()
{
    return &factory;
}

std::string readPreset (std::uint32_t kind, const char* location, const char* loadKey, PresetSound& out)
{
    if (kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN)
    {
        const int program = programOf (loadKey);
        // For example, key "12" with fewer programs gives "Tavik has no factory program 12".
        if (program < 0)
            return std::string ("Tavik has no factory program ") + (loadKey != nullptr ? loadKey : "without a number");
        out.program = program;
        return {};
    }

    if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE)
        return "Tavik keeps no presets of this kind";
    if (location == nullptr || location[0] == '\0')
        return "no preset file was named";

    std::string folder, file;
    splitPath (location, folder, file);
    StoredState state;
    if (auto why = UserPresetStore (folder).load (file, state); ! why.empty())
        return why;

    const auto* table = paramTable();
    // Each of the numParams stored values is passed through legalValue with its parameter's table
    // entry and default before it reaches out.
    for (int i = 0; i < numParams; ++i)
        out.values[i] = legalValue (table[i], state.values[i], table[i].defaultValue);
    // -1 tells the caller to apply the values and leave the current program as it is.
    out.program = -1;
    return {};
}

} // namespace tav::clap
