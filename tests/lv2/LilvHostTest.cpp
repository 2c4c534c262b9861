// The built LV2 bundle in lilv, the library most LV2 hosts are built on: its description,
// its presets, its sound against the processor's own render of the same phrase and
// settings, and its state moving to and from the processor's and the earlier bundle's.

#include "editor/SableEditor.h"
#include "lv2/ui/UiBridge.h"
#include "plugin/SableProcessor.h"
#include "presets/Presets.h"
#include "tests/hosts/Phrase.h"
#include "tests/lv2/BundleWorld.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Function-local static, so the bundle is found and loaded through lilv once, on the first call,
// and every test in this file then loads its own fresh instances from that one world.
tavlv2::BundleWorld& world()
{
    static tavlv2::BundleWorld w;
    return w;
}

// Each call makes a new instance owned by the caller, at the given sample rate and largest block,
// so no port value or voice carries from one case into the next.
std::unique_ptr<tavlv2::Instance> load (double rate, int maxBlock) { return world().load (rate, maxBlock); }

// Renders the phrase in blocks, each event at its own frame, as the processor render does.
tavhosts::Render renderPhrase (tavlv2::Instance& plugin, double rate, int block)
{
    // The length is truncated to whole frames, and the last block may be short: for 1000 frames in
    // blocks of 256 the blocks are 256, 256, 256 and 232.
    const int total = (int) (tavhosts::phraseSeconds * rate);
    tavhosts::Render out;

    for (int start = 0; start < total; start += block)
    {
        const int n = std::min (block, total - start);
        // Each pass goes through the whole phrase and keeps only the events whose frame lies in
        // this block's span.
        for (const auto& e : tavhosts::phrase())
        {
            // An event's frame is its time rounded at this rate: at 48000 Hz an event at 0.0105 s
            // falls on frame 504, which with blocks of 256 lands in the block starting at 256, at
            // offset 248.
            const int pos = (int) std::lround (e.seconds * rate);
            if (pos >= start && pos < start + n)
                plugin.events.midi (pos - start, e.bytes[0], e.bytes[1], e.bytes[2]);
        }
        // Events queued above are consumed by this run; only the first n samples of each output
        // are copied, since a short last block leaves the rest of the buffers from the block
        // before.
        plugin.run ((std::uint32_t) n);
        out.left.insert (out.left.end(), plugin.left.begin(), plugin.left.begin() + n);
        out.right.insert (out.right.end(), plugin.right.begin(), plugin.right.begin() + n);
    }
    return out;
}

std::unique_ptr<SableProcessor> makeProcessor()
{
    // The static_cast relies on the plug-in factory building a SableProcessor; the unique_ptr
    // takes ownership of what it returns.
    return std::unique_ptr<SableProcessor> (static_cast<SableProcessor*> (createPluginFilter()));
}

// Sets a parameter by its plain value, converted to the normalised 0..1 form through the
// parameter's own range and then set with host notification, as host automation would set it. A
// failed ASSERT here leaves only this helper, not the calling test.
void setPlain (SableProcessor& p, const char* id, float value)
{
    auto* param = p.parameters.getParameter (id);
    ASSERT_NE (param, nullptr) << id;
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

// Reads the processor's current plain value of the parameter at table index `index`.
float plainOf (SableProcessor& p, int index) { return p.rawValues[(size_t) index]->load(); }

// Port-value callback for lilv_state_new_from_instance: for a symbol in the parameter table it
// hands lilv the instance's own control value as an atom Float. Any other symbol, such as the peak
// or program output, gets size 0 and no value.
const void* portValueBySymbol (const char* symbol, void* userData, uint32_t* size, uint32_t* type)
{
    auto& plugin = *static_cast<tavlv2::Instance*> (userData);
    const int index = tav::paramIndex (symbol);
    if (index < 0)
    {
        *size = 0;
        return nullptr;
    }
    *size = sizeof (float);
    *type = plugin.features->urids.id (LV2_ATOM__Float);
    // A pointer into the instance's control array, so lilv reads the value the port holds at the
    // moment of saving; it stays valid as long as the instance lives.
    return &plugin.controls[(size_t) index];
}

void restoreState (const LilvState* state, tavlv2::Instance& plugin) { tavlv2::BundleWorld::restore (state, plugin); }

// The plug-in's state block as the processor reads it: saved through the state interface
// and decoded with the framework's own reader of the text form.
struct SavedState
{
    // The bytes decoded from the base64 text the plug-in stored, in the form the processor's
    // setStateInformation takes.
    juce::MemoryBlock block;
    // True only once the state string key arrived with the atom String type and its text decoded.
    bool ok = false;
};

// Saves through the plug-in's own state interface, as a host does, and catches the one value this
// test cares about in the store callback. With no state interface the result comes back with ok
// false.
SavedState saveThroughInterface (tavlv2::Instance& plugin)
{
    SavedState saved;
    const auto* iface = plugin.extension<LV2_State_Interface> (LV2_STATE__interface);
    if (iface == nullptr)
        return saved;

    // The store callback is a capture-less lambda so that it converts to a function pointer; the
    // output and the instance reach it through this context passed as the state handle.
    struct Context
    {
        SavedState* out;
        tavlv2::Instance* plugin;
    } context { &saved, &plugin };

    iface->save (
        plugin.handle,
        [] (LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t) -> LV2_State_Status
        {
            auto& c = *static_cast<Context*> (h);
            // Only the state string key with the String type is read; any other key the plug-in
            // stores is accepted and ignored. The stored size counts the terminating NUL, hence
            // size - 1: text "QUJD" arrives with size 5 and is decoded from 4 characters.
            if (key == c.plugin->features->urids.id (tav::lv2::stateStringUri) && type == c.plugin->features->urids.id (LV2_ATOM__String))
                c.out->ok = c.out->block.fromBase64Encoding (juce::String::fromUTF8 (static_cast<const char*> (value), (int) size - 1));
            // Every store is answered with success, so the plug-in's save goes on to its end
            // whatever keys it writes.
            return LV2_STATE_SUCCESS;
        },
        &context, 0, plugin.features->list);
    return saved;
}

// The reverse trip: the processor's state block is base64-encoded and offered to the plug-in's
// restore as an atom String under the state string key, as if a host had saved it.
LV2_State_Status restoreThroughInterface (tavlv2::Instance& plugin, const juce::MemoryBlock& block)
{
    struct Context
    {
        std::string text;
        uint32_t key, type;
    } context { block.toBase64Encoding().toStdString(), plugin.features->urids.id (tav::lv2::stateStringUri),
        plugin.features->urids.id (LV2_ATOM__String) };

    return plugin.extension<LV2_State_Interface> (LV2_STATE__interface)
        ->restore (
            plugin.handle,
            [] (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
            {
                auto& c = *static_cast<Context*> (h);
                // Any other key the plug-in asks for is reported missing by returning null.
                if (key != c.key)
                    return nullptr;
                *size = c.text.size() + 1;
                *type = c.type;
                *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                // The size given counts the NUL the c_str() text ends with; the text lives in the
                // context, which outlives the restore call.
                return c.text.c_str();
            },
            &context, 0, plugin.features->list);
}

// Runs one block so that the control ports are read.
void settle (tavlv2::Instance& plugin) { plugin.run (64); }

// ---------------------------------------------------------------------------

TEST (LilvHost, Describes38ControlPortsInTableOrder)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr) << "the bundle does not describe " TAVIK_LV2_URI;

    const auto* table = tav::paramTable();
    // The port count covers more than the parameters: the parameter ports come first, then the
    // event input, the audio outputs, the peak and the program port.
    ASSERT_EQ (lilv_plugin_get_num_ports (w.plugin), (uint32_t) tav::lv2::numPorts);

    std::vector<float> mins (tav::lv2::numPorts), maxs (tav::lv2::numPorts), defs (tav::lv2::numPorts);
    // lilv fills one entry per port index, so the three arrays are sized for every port, not only
    // the parameters.
    lilv_plugin_get_port_ranges_float (w.plugin, mins.data(), maxs.data(), defs.data());

    auto* control = w.node (LV2_CORE__ControlPort);
    auto* input = w.node (LV2_CORE__InputPort);
    auto* enumeration = w.node (LV2_CORE__enumeration);
    auto* toggled = w.node (LV2_CORE__toggled);
    auto* integer = w.node (LV2_CORE__integer);
    auto* logarithmic = w.node (LV2_PORT_PROPS__logarithmic);
    auto* unitNode = w.node (LV2_UNITS__unit);

    // Collects the names shown so far; insert reporting no new entry means two ports carry the
    // same name.
    std::set<std::string> names;
    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE (row.id);
        const LilvPort* port = lilv_plugin_get_port_by_index (w.plugin, (uint32_t) i);
        ASSERT_NE (port, nullptr);
        EXPECT_TRUE (lilv_port_is_a (w.plugin, port, control) && lilv_port_is_a (w.plugin, port, input));
        EXPECT_STREQ (lilv_node_as_string (lilv_port_get_symbol (w.plugin, port)), row.id);

        // A generic host lists the name without its group: it names the control alone.
        LilvNode* name = lilv_port_get_name (w.plugin, port);
        const std::string text = lilv_node_as_string (name);
        lilv_node_free (name);
        // The name must not be the group's caption followed by the editor's label; a host that
        // lists ports alone would show each control with its group repeated.
        EXPECT_NE (text, std::string (row.section) + " " + row.name) << "the group's caption before the editor's label";
        EXPECT_TRUE (names.insert (text).second) << text << " names two ports";

        // Exact equality: the bundle's description must carry the table's range and default to the
        // last bit of the float.
        EXPECT_EQ (mins[(size_t) i], row.minValue);
        EXPECT_EQ (maxs[(size_t) i], row.maxValue);
        EXPECT_EQ (defs[(size_t) i], row.defaultValue);

        const bool isChoice = row.choices != nullptr;
        // A choice port whose labels are exactly "OFF|ON" is described as a switch; every other
        // choice port is an enumeration.
        const bool isOnOff = isChoice && std::string (row.choices) == "OFF|ON";
        EXPECT_EQ (lilv_port_has_property (w.plugin, port, enumeration), isChoice && ! isOnOff);
        EXPECT_EQ (lilv_port_has_property (w.plugin, port, toggled), isOnOff);
        // Integer ports are the choice ports and those whose unit is "st".
        EXPECT_EQ (lilv_port_has_property (w.plugin, port, integer), isChoice || std::string (row.unit) == "st");
        // Logarithmic only where the table gives a positive centre and the range starts above
        // zero, since a log scale cannot reach zero.
        EXPECT_EQ (lilv_port_has_property (w.plugin, port, logarithmic), row.centre > 0.0f && row.minValue > 0.0f);

        LilvNodes* units = lilv_port_get_value (w.plugin, port, unitNode);
        // A unit is expected unless the table's unit is empty or "%".
        const bool hasUnit = std::string (row.unit) != "" && std::string (row.unit) != "%";
        EXPECT_EQ (units != nullptr && lilv_nodes_size (units) == 1, hasUnit);
        lilv_nodes_free (units);

        // Scale points carry the plain index the plug-in takes, with the choice's label.
        LilvScalePoints* points = lilv_port_get_scale_points (w.plugin, port);
        if (isChoice)
        {
            // The labels are split on "|", in order, so a label's index is the plain value the
            // plug-in takes: for "A|B|C" the point with value 2 must carry the label "C".
            const auto labels = juce::StringArray::fromTokens (row.choices, "|", "");
            ASSERT_NE (points, nullptr);
            EXPECT_EQ ((int) lilv_scale_points_size (points), labels.size());
            LILV_FOREACH (scale_points, it, points)
            {
                const LilvScalePoint* p = lilv_scale_points_get (points, it);
                const float v = lilv_node_as_float (lilv_scale_point_get_value (p));
                // A scale point's value must be a whole number before it can be used as an index
                // into the labels.
                EXPECT_EQ (v, std::round (v));
                EXPECT_EQ (labels[(int) v], juce::String (lilv_node_as_string (lilv_scale_point_get_label (p))));
            }
        }
        else
        {
            EXPECT_EQ (points, nullptr);
        }
        lilv_scale_points_free (points);
    }

    // The event input takes MIDI and the host's position; two audio outputs; the peak.
    const LilvPort* events = lilv_plugin_get_port_by_index (w.plugin, tav::lv2::midiInPort);
    // The event input has to accept both MIDI and the host's transport position.
    EXPECT_TRUE (lilv_port_supports_event (w.plugin, events, w.node (LV2_MIDI__MidiEvent)));
    EXPECT_TRUE (lilv_port_supports_event (w.plugin, events, w.node (LV2_TIME__Position)));
    // Exactly two audio outputs: left and right.
    EXPECT_EQ (lilv_plugin_get_num_ports_of_class (w.plugin, w.node (LV2_CORE__AudioPort), w.node (LV2_CORE__OutputPort), nullptr), 2u);
    LilvNode* peakSymbol = lilv_new_string (w.world, "peak");
    const LilvPort* peak = lilv_plugin_get_port_by_symbol (w.plugin, peakSymbol);
    lilv_node_free (peakSymbol);
    ASSERT_NE (peak, nullptr);
    EXPECT_TRUE (lilv_port_is_a (w.plugin, peak, w.node (LV2_CORE__OutputPort)));

    // The program output, last: a generic host shows it by the preset's name. The editor's
    // program choice comes in on the event input.
    const LilvPort* program = lilv_plugin_get_port_by_index (w.plugin, tav::lv2::programPort);
    ASSERT_NE (program, nullptr);
    EXPECT_STREQ (lilv_node_as_string (lilv_port_get_symbol (w.plugin, program)), "program");
    EXPECT_TRUE (lilv_port_is_a (w.plugin, program, w.node (LV2_CORE__OutputPort)) && lilv_port_is_a (w.plugin, program, control));
    EXPECT_TRUE (lilv_port_has_property (w.plugin, program, enumeration) && lilv_port_has_property (w.plugin, program, integer));
    LilvScalePoints* programs = lilv_port_get_scale_points (w.plugin, program);
    ASSERT_NE (programs, nullptr);
    // One scale point per bank entry, so a generic host can name every program the port may
    // report.
    EXPECT_EQ (lilv_scale_points_size (programs), tav::presets().size());
    LILV_FOREACH (scale_points, it, programs)
    {
        const LilvScalePoint* p = lilv_scale_points_get (programs, it);
        const float value = lilv_node_as_float (lilv_scale_point_get_value (p));
        const int index = (int) value;
        // Each point's value is checked to be whole and inside the bank before it indexes the
        // preset names.
        ASSERT_EQ (value, (float) index);
        ASSERT_TRUE (index >= 0 && index < (int) tav::presets().size());
        EXPECT_STREQ (lilv_node_as_string (lilv_scale_point_get_label (p)), tav::presets()[(size_t) index].name);
    }
    lilv_scale_points_free (programs);
    // The event input also accepts patch messages, which carry the editor's program choice and
    // other property messages.
    EXPECT_TRUE (lilv_port_supports_event (w.plugin, events, w.node (LV2_PATCH__Message)));
}

TEST (LilvHost, PortNamesReadAlone)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr);
    // Symbols paired with the names a generic host must show for them, each readable without its
    // group.
    const std::pair<const char*, const char*> cases[] {
        { "cutoff", "Cutoff" }, { "reso", "Resonance" }, { "vca", "Amp mode" }, { "ea", "Attack" },
        { "lrate", "LFO rate" }, { "arprate", "Arp rate" }, { "dsync", "Echo time" }, { "rdecay", "Reverb size" },
    };
    for (const auto& [symbol, expected] : cases)
    {
        LilvNode* s = lilv_new_string (w.world, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol (w.plugin, s);
        lilv_node_free (s);
        ASSERT_NE (port, nullptr) << symbol;
        LilvNode* name = lilv_port_get_name (w.plugin, port);
        EXPECT_STREQ (lilv_node_as_string (name), expected) << symbol;
        lilv_node_free (name);
    }
}

TEST (LilvHost, NeedsOnlyTheUridMapAndShowsItsRelease)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr);

    // Hosts that refuse a plug-in whose required features they lack read these lists.
    LilvNodes* required = lilv_plugin_get_required_features (w.plugin);
    ASSERT_NE (required, nullptr);
    // Exactly one required feature, the URID map; any other would make hosts that lack it refuse
    // the plug-in.
    EXPECT_EQ (lilv_nodes_size (required), 1u);
    EXPECT_TRUE (lilv_nodes_contains (required, w.node (LV2_URID__map)));
    lilv_nodes_free (required);
    // No required option is listed, so a host need not pass an options feature either.
    LilvNodes* options = lilv_plugin_get_value (w.plugin, w.node (LV2_OPTIONS__requiredOption));
    EXPECT_EQ (options, nullptr) << "no option is required";
    lilv_nodes_free (options);

    // Instantiated with the URID map alone, it plays.
    LilvInstance* instance = nullptr;
    auto plugin = std::make_unique<tavlv2::Instance> (
        256,
        [&w, &instance] (const LV2_Feature* const* all)
        {
            // Of everything the instance would offer, only the first feature is passed on; the
            // check below confirms that it is the URID map.
            const LV2_Feature* mapOnly[] { all[0], nullptr };
            EXPECT_STREQ (all[0]->URI, LV2_URID__map);
            instance = lilv_plugin_instantiate (w.plugin, 48000.0, mapOnly);
            // A failed instantiation yields a null handle, which the assertion after the
            // constructor catches.
            return instance == nullptr ? std::make_pair<const LV2_Descriptor*, LV2_Handle> (nullptr, nullptr)
                                       : std::make_pair (lilv_instance_get_descriptor (instance), lilv_instance_get_handle (instance));
        },
        [&instance]
        {
            // The cleanup frees the lilv instance only when one was made.
            if (instance != nullptr)
                lilv_instance_free (instance);
        });
    ASSERT_NE (plugin->handle, nullptr);
    plugin->activate();
    // A note-on at frame 0 of the first block; over four blocks of 256 frames the loudest peak
    // reported must be above zero.
    plugin->events.midi (0, 0x90, 60, 100);
    float peak = 0.0f;
    for (int b = 0; b < 4; ++b)
    {
        plugin->run (256);
        peak = std::max (peak, plugin->peak);
    }
    EXPECT_GT (peak, 0.0f);

    // The release hosts show, and the minor and micro versions they compare, are the product's.
    LilvNodes* releases = lilv_plugin_get_value (w.plugin, w.node ("http://usefulinc.com/ns/doap#release"));
    ASSERT_NE (releases, nullptr);
    // The release is a node of its own; its revision is looked up in the world by that node, not
    // on the plug-in.
    LilvNodes* revisions = lilv_world_find_nodes (w.world, lilv_nodes_get_first (releases), w.node ("http://usefulinc.com/ns/doap#revision"), nullptr);
    lilv_nodes_free (releases);
    ASSERT_NE (revisions, nullptr);
    const std::string revision = lilv_node_as_string (lilv_nodes_get_first (revisions));
    lilv_nodes_free (revisions);
    // The revision string must be the product's version string exactly.
    EXPECT_EQ (revision, TAVIK_VERSION);

    // Reads one whole-number property of the plug-in, or -1 when it is absent, which can never
    // equal a version part.
    auto versionPart = [&w] (const char* uri)
    {
        LilvNodes* v = lilv_plugin_get_value (w.plugin, w.node (uri));
        const int n = v != nullptr ? lilv_node_as_int (lilv_nodes_get_first (v)) : -1;
        lilv_nodes_free (v);
        return n;
    };
    // The version must have three dot-separated parts; for "1.4.2" the minor version must be 4 and
    // the micro version 2.
    const auto release = juce::StringArray::fromTokens (TAVIK_VERSION, ".", "");
    ASSERT_EQ (release.size(), 3);
    EXPECT_EQ (versionPart (LV2_CORE__minorVersion), release[1].getIntValue());
    EXPECT_EQ (versionPart (LV2_CORE__microVersion), release[2].getIntValue());
}

TEST (LilvHost, ListsTheFactoryPresetsByName)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr);
    LilvNodes* presets = lilv_plugin_get_related (w.plugin, w.node (LV2_PRESETS__Preset));
    ASSERT_NE (presets, nullptr);
    EXPECT_EQ (lilv_nodes_size (presets), tav::presets().size());

    juce::StringArray names, expected;
    LILV_FOREACH (nodes, it, presets)
    {
        const LilvNode* preset = lilv_nodes_get (presets, it);
        // Preset labels may live in the preset's own file, so each preset's resource is loaded
        // before its label is looked up.
        lilv_world_load_resource (w.world, preset);
        LilvNodes* labels = lilv_world_find_nodes (w.world, preset, w.node (LILV_NS_RDFS "label"), nullptr);
        ASSERT_NE (labels, nullptr);
        names.add (lilv_node_as_string (lilv_nodes_get_first (labels)));
        lilv_nodes_free (labels);
    }
    lilv_nodes_free (presets);

    for (const auto& p : tav::presets())
        expected.add (p.name);
    // Both lists are sorted, so the order in which lilv returns the presets does not matter.
    names.sort (false);
    expected.sort (false);
    EXPECT_EQ (names, expected);
}

// Applies bank entry `program` as a host applies a preset: lilv's state with its port values.
void applyPreset (tavlv2::Instance& plugin, int program)
{
    // The failure message counts presets from 1; a failed ASSERT here leaves only this helper, not
    // the calling test.
    ASSERT_TRUE (world().applyPreset (plugin, program)) << "no preset " << program + 1;
}

TEST (LilvHost, EveryPresetSetsWhatTheProcessorsProgramSets)
{
    for (int program = 0; program < (int) tav::presets().size(); ++program)
    {
        SCOPED_TRACE (tav::presets()[(size_t) program].name);
        auto plugin = load (48000.0, 256);
        ASSERT_NE (plugin->handle, nullptr);
        // A value different from its default is set and read first, so the comparison below also
        // shows that the preset replaces it rather than leaving it as it was.
        plugin->set ("arphold", 1.0f);
        settle (*plugin);
        applyPreset (*plugin, program);
        settle (*plugin);

        auto processor = makeProcessor();
        processor->setCurrentProgram (program);

        // The instance's state, decoded by a fresh processor, must give back the same program
        // number.
        const auto saved = saveThroughInterface (*plugin);
        ASSERT_TRUE (saved.ok);
        auto fromLv2 = makeProcessor();
        fromLv2->setStateInformation (saved.block.getData(), (int) saved.block.getSize());
        EXPECT_EQ (fromLv2->getCurrentProgram(), program);

        for (int i = 0; i < tav::numParams; ++i)
        {
            const auto& row = tav::paramTable()[i];
            // The tolerance is a hundred-thousandth of the parameter's range: for a range of 0..1
            // that is 1e-5.
            EXPECT_NEAR (plugin->controls[(size_t) i], plainOf (*processor, i), 1e-5f * (row.maxValue - row.minValue)) << row.id;
            EXPECT_NEAR (plainOf (*fromLv2, i), plainOf (*processor, i), 1e-5f * (row.maxValue - row.minValue)) << row.id;
        }
    }
}

TEST (LilvHost, RendersThePhraseAsTheProcessorDoes)
{
    const tavlv2::RenderCase cases[] {
        { -1, {}, 48000.0, 256 },
        { 1, {}, 48000.0, 256 },
        { 16, { { "cutoff", 1500.0f }, { "chorus", 3.0f } }, 44100.0, 512 },
        { 25, { { "reso", 0.6f } }, 48000.0, 128 },
        { 31, { { "rmix", 0.5f }, { "dmix", 0.4f } }, 96000.0, 1024 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("program " + std::to_string (c.program) + " at " + std::to_string (c.rate));
        // The processor and the instance are made fresh for every case, so each starts from its
        // defaults.
        auto processor = makeProcessor();
        auto plugin = load (c.rate, c.block);
        ASSERT_NE (plugin->handle, nullptr);

        if (c.program >= 0)
        {
            processor->setCurrentProgram (c.program);
            applyPreset (*plugin, c.program);
        }
        for (const auto& [id, v] : c.edits)
        {
            // The same edit goes to both sides; the processor's value is then rounded by its
            // normalised form, which the loop below copies onto the ports.
            setPlain (*processor, id, v);
            plugin->set (id, v);
        }

        // The processor's parameters hold its values after the trip through their normalised
        // form; the ports get exactly those, so both sides hear the same settings.
        for (int i = 0; i < tav::numParams; ++i)
            plugin->controls[(size_t) i] = plainOf (*processor, i);

        // The processor renders the phrase with its own helper and the instance with this file's,
        // in the same block size.
        const auto direct = tavhosts::renderPhrase (*processor, c.rate, c.block);
        const auto hosted = renderPhrase (*plugin, c.rate, c.block);
        ASSERT_EQ (hosted.left.size(), direct.left.size());
        // Both renders must match to the bit, not just closely.
        EXPECT_EQ (tavhosts::maxDifference (hosted, direct), 0.0f);
        EXPECT_GT (tavhosts::rms (hosted), 1e-3) << "the phrase must be heard";
        // The peak the plug-in reports must equal the processor's own peak exactly.
        EXPECT_EQ (plugin->peak, processor->outputPeak.load());
    }
}

// Renders `events` (each at its frame of the first block) through the processor and through
// the LV2 plug-in: four blocks of 256 at 48 kHz.
std::pair<tavhosts::Render, tavhosts::Render> renderBoth (const std::vector<std::array<juce::uint8, 4>>& events)
{
    // Four blocks of 256 frames at 48 kHz, 1024 frames in all; events land only in the first block
    // and the other three hold the sound's tail.
    constexpr int block = 256, blocks = 4;
    auto processor = makeProcessor();
    auto plugin = load (48000.0, block);
    // The processor has no inputs and two outputs, and is prepared for the same rate and block
    // size the instance was loaded with.
    processor->setPlayConfigDetails (0, 2, 48000.0, block);
    processor->prepareToPlay (48000.0, block);
    // The ports get the processor's values after their trip through the normalised form.
    for (int i = 0; i < tav::numParams; ++i)
        plugin->controls[(size_t) i] = plainOf (*processor, i);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    tavhosts::Render direct, hosted;

    for (int b = 0; b < blocks; ++b)
    {
        midi.clear();
        if (b == 0)
            for (const auto& e : events)
            {
                // Each event is its frame followed by three MIDI bytes: the framework's buffer
                // gets the three bytes at that frame, the instance the same bytes at the same
                // frame.
                midi.addEvent (e.data() + 1, 3, e[0]);
                plugin->events.midi (e[0], e[1], e[2], e[3]);
            }

        // The buffer is cleared before each block, so the processor starts every block from
        // silence, as the plug-in's outputs do.
        buffer.clear();
        processor->processBlock (buffer, midi);
        plugin->run (block);

        for (int i = 0; i < block; ++i)
        {
            direct.left.push_back (buffer.getSample (0, i));
            direct.right.push_back (buffer.getSample (1, i));
        }
        hosted.left.insert (hosted.left.end(), plugin->left.begin(), plugin->left.begin() + block);
        hosted.right.insert (hosted.right.end(), plugin->right.begin(), plugin->right.begin() + block);
    }
    // The processor's render comes first and the instance's second.
    return { direct, hosted };
}

TEST (LilvHost, MessagesWithAByteAbove127AreReadAsTheProcessorReadsThem)
{
    // A data byte has seven bits: a message with a larger one is ignored, except that a
    // note-off still releases its note. Each case is heard against the same phrase with the
    // damaged message as it should be taken ({} = dropped). Events: frame, three bytes.
    struct Case
    {
        const char* what;
        std::vector<std::array<juce::uint8, 4>> events, meant;
    };
    // A note-on at frame 0 and its note-off at frame 40, used to build the cases and to spell out
    // what they should mean.
    const std::array<juce::uint8, 4> on { 0, 0x90, 60, 100 }, off { 40, 0x80, 60, 0 };
    const Case cases[] {
        { "note-on with velocity 128", { { 0, 0x90, 60, 0x80 } }, {} },
        { "note-on with velocity 255", { { 0, 0x91, 64, 0xff } }, {} },
        { "note-on with note 200", { { 0, 0x90, 200, 100 } }, {} },
        { "note-off with velocity 255 releases", { on, { 40, 0x80, 60, 0xff } }, { on, off } },
        { "controller 0xC0 (sustain with its top bit)", { on, { 20, 0xb0, 0xc0, 0x7f }, off }, { on, off } },
        { "sustain value 192", { on, { 20, 0xb0, 64, 0xc0 }, off }, { on, off } },
        { "modulation value 255", { on, { 20, 0xb0, 1, 0xff } }, { on } },
        { "all notes off with value 128", { on, { 20, 0xb0, 123, 0x80 } }, { on } },
        { "all sound off with value 128", { on, { 20, 0xb0, 120, 0x80 } }, { on } },
        { "bend with a low byte of 128", { on, { 20, 0xe0, 0x80, 0x50 } }, { on } },
        { "bend with a high byte of 255", { on, { 20, 0xe0, 0x10, 0xff } }, { on } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The damaged events, rendered through both sides.
        const auto [direct, hosted] = renderBoth (c.events);
        // The messages as they should be taken, rendered the same way; only the processor's side
        // of this pair is used.
        const auto [meant, unused] = renderBoth (c.meant);
        // The instance must sound as the processor does with the damaged events, and as both would
        // with the intended events.
        EXPECT_EQ (tavhosts::maxDifference (hosted, direct), 0.0f);
        EXPECT_EQ (tavhosts::maxDifference (hosted, meant), 0.0f);
    }
}

TEST (LilvHost, StatesMoveBetweenTheProcessorAndTheLv2)
{
    // A sound made in the standalone or the VST3 (the processor), loaded into the LV2.
    auto processor = makeProcessor();
    // Program 7 followed by three edits, so the state carries a program and values that differ
    // from it.
    processor->setCurrentProgram (7);
    setPlain (*processor, "reso", 0.8f);
    setPlain (*processor, "volume", -19.5f);
    setPlain (*processor, "arprate", 2.0f);
    juce::MemoryBlock block;
    processor->getStateInformation (block);

    auto plugin = load (48000.0, 256);
    // The processor's state is given to the LV2 through its state interface, then one block lets
    // the plug-in settle with it.
    ASSERT_EQ (restoreThroughInterface (*plugin, block), LV2_STATE_SUCCESS);
    settle (*plugin);

    // And back: the LV2's state loads into a fresh processor with the same values.
    const auto saved = saveThroughInterface (*plugin);
    ASSERT_TRUE (saved.ok);
    auto back = makeProcessor();
    // The state the LV2 saves, read by a fresh processor, must give back the same program and
    // exactly the same plain values.
    back->setStateInformation (saved.block.getData(), (int) saved.block.getSize());
    EXPECT_EQ (back->getCurrentProgram(), 7);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (plainOf (*back, i), plainOf (*processor, i)) << tav::paramTable()[i].id;

    // A fresh LV2 given the state sounds as the processor that made it, though its ports
    // were never set.
    auto fresh = load (48000.0, 256);
    // No block is run and no port is written before rendering; the state alone must set the sound.
    ASSERT_EQ (restoreThroughInterface (*fresh, block), LV2_STATE_SUCCESS);
    const auto direct = tavhosts::renderPhrase (*processor, 48000.0, 256);
    const auto hosted = renderPhrase (*fresh, 48000.0, 256);
    EXPECT_EQ (tavhosts::maxDifference (hosted, direct), 0.0f);
}

TEST (LilvHost, HostStateRoundTripThroughLilv)
{
    auto& w = world();
    auto first = load (48000.0, 256);
    applyPreset (*first, 12);
    first->set ("cutoff", 777.0f);
    first->set ("arp", 2.0f);
    settle (*first);

    // Wraps the instance's descriptor and handle in a LilvInstance with no library, so that lilv
    // can reach the plug-in's state interface even though the instance was not made by
    // lilv_plugin_instantiate.
    LilvInstance shim { first->descriptor, first->handle, nullptr };
    // lilv takes the port values through portValueBySymbol and the plug-in's own state through its
    // state interface; together they are what a host saves for a song.
    LilvState* state = lilv_state_new_from_instance (w.plugin, &shim, &first->features->urids.map, nullptr, nullptr, nullptr, nullptr,
        portValueBySymbol, first.get(), LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, first->features->list);
    ASSERT_NE (state, nullptr);
    // The state is written out as Turtle text under a test URI, as a host would save it in a
    // session.
    char* text = lilv_state_to_string (w.world, &first->features->urids.map, &first->features->urids.unmap, state, "urn:tavik:test", nullptr);
    lilv_state_free (state);
    ASSERT_NE (text, nullptr);

    auto second = load (48000.0, 256);
    // The text is parsed again through the second instance's URID map, as a host does when it
    // reopens a session.
    LilvState* reread = lilv_state_new_from_string (w.world, &second->features->urids.map, text);
    lilv_free (text);
    ASSERT_NE (reread, nullptr);
    // Restoring applies both the port values and the plug-in's own state.
    restoreState (reread, *second);
    lilv_state_free (reread);
    settle (*second);

    // Both instances save again; decoded by processors, they must hold the same program and the
    // same plain values.
    const auto a = saveThroughInterface (*first);
    const auto b = saveThroughInterface (*second);
    ASSERT_TRUE (a.ok && b.ok);
    auto pa = makeProcessor(), pb = makeProcessor();
    pa->setStateInformation (a.block.getData(), (int) a.block.getSize());
    pb->setStateInformation (b.block.getData(), (int) b.block.getSize());
    EXPECT_EQ (pb->getCurrentProgram(), 12);
    EXPECT_NEAR (plainOf (*pb, tav::paramIndex ("cutoff")), 777.0f, 1e-3f);
    for (int i = 0; i < tav::numParams; ++i)
    {
        EXPECT_EQ (plainOf (*pb, i), plainOf (*pa, i)) << tav::paramTable()[i].id;
        // The ports must also hold the same values, since the restored port values land on them.
        EXPECT_EQ (second->controls[(size_t) i], first->controls[(size_t) i]) << tav::paramTable()[i].id;
    }
}

// A song saved with the framework-built LV2 bundle of version 1.0.0: program 31 ("Laser
// Tom") chosen, then the cutoff set to 1234 Hz. It must open with its sound.
TEST (LilvHost, ASongSavedWithTheEarlierBundleOpensWithItsSound)
{
    auto& w = world();
    auto plugin = load (48000.0, 256);
    // The fixture is a state written by the earlier bundle, with the port values and the state
    // string that bundle saved.
    LilvState* state = lilv_state_new_from_file (w.world, &plugin->features->urids.map, nullptr, TAVIK_LV2_FIXTURES "/juce-lv2-state/state.ttl");
    ASSERT_NE (state, nullptr);
    restoreState (state, *plugin);
    lilv_state_free (state);

    auto processor = makeProcessor();
    // A processor set up the way the song was made: program 31, then a cutoff of 1234 Hz.
    processor->setCurrentProgram (31);
    setPlain (*processor, "cutoff", 1234.0f);

    const auto saved = saveThroughInterface (*plugin);
    ASSERT_TRUE (saved.ok);
    auto reloaded = makeProcessor();
    reloaded->setStateInformation (saved.block.getData(), (int) saved.block.getSize());
    // The restored instance's own state, decoded by a processor, must give back the song's program
    // and values.
    EXPECT_EQ (reloaded->getCurrentProgram(), 31);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (plainOf (*reloaded, i), plainOf (*processor, i)) << tav::paramTable()[i].id;

    // The host knew none of the new ports: they stay at their defaults, the sound is the song's.
    const auto direct = tavhosts::renderPhrase (*processor, 48000.0, 256);
    // Ports the earlier bundle did not have keep their defaults; the render must still match the
    // processor's to the bit.
    const auto hosted = renderPhrase (*plugin, 48000.0, 256);
    EXPECT_EQ (tavhosts::maxDifference (hosted, direct), 0.0f);
}

// The plug-in's editor beside a lilv-loaded instance, wired as a host wires them: what the
// editor writes reaches the ports and the event input, and after a block the host reports
// every port to the editor.
struct HostedEditor
{
    // Members are built in the order they are declared: the instance reference, then the bridge
    // whose callbacks use it, then the editor made from the bridge's processor.
    explicit HostedEditor (tavlv2::Instance& p) : plugin (p) {}

    tavlv2::Instance& plugin;
    // Parameter writes from the editor land on the instance's control ports, MIDI bytes from the
    // editor are dropped, and a program choice is queued at frame 0 on the event input for the
    // next block.
    tav::lv2::UiBridge bridge { [this] (std::uint32_t port, float v) { plugin.controls[port] = v; },
        [] (const std::uint8_t*, std::uint32_t) {}, [this] (std::int32_t program) { plugin.events.programChoice (0, program); } };
    // The cast relies on the bridge's processor making a SableEditor; the editor is owned here and
    // destroyed with this object.
    std::unique_ptr<SableEditor> editor { static_cast<SableEditor*> (bridge.processor().createEditor()) };

    // One block, the ports reported, and what the program box then shows.
    juce::String runAndShow()
    {
        // The block comes first, so the plug-in has read the controls and any program choice
        // before the values are reported back.
        settle (plugin);
        for (int i = 0; i < tav::numParams; ++i)
            bridge.portEvent ((std::uint32_t) i, plugin.controls[(size_t) i]);
        // After every parameter the peak and the program are reported too, as a host reports each
        // output port.
        bridge.portEvent (tav::lv2::peakPort, plugin.peak);
        bridge.portEvent (tav::lv2::programPort, plugin.program);
        // Called directly, so the editor takes in the reported values now instead of waiting for
        // its timer.
        editor->timerCallback();
        return editor->presetBox.getText();
    }
};

// The bank entry's name in the form the editor's program box shows it.
juce::String presetName (int program) { return juce::String::fromUTF8 (tav::presets()[(size_t) program].name); }

TEST (LilvHost, TheEditorShowsTheProgramOfAPresetOrAStateAndStepsFromIt)
{
    auto& w = world();

    // A song saved by a host: program 23 chosen, then an edit.
    std::string song;
    {
        // The song is saved in an inner scope, so its instance is gone before any case runs and
        // the song survives only as text.
        auto first = load (48000.0, 256);
        applyPreset (*first, 23);
        first->set ("cutoff", 777.0f);
        settle (*first);
        LilvInstance shim { first->descriptor, first->handle, nullptr };
        LilvState* state = lilv_state_new_from_instance (w.plugin, &shim, &first->features->urids.map, nullptr, nullptr, nullptr, nullptr,
            portValueBySymbol, first.get(), LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, first->features->list);
        ASSERT_NE (state, nullptr);
        char* text = lilv_state_to_string (w.world, &first->features->urids.map, &first->features->urids.unmap, state, "urn:tavik:test", nullptr);
        lilv_state_free (state);
        ASSERT_NE (text, nullptr);
        // Copied into a std::string because lilv's buffer is freed on the next line.
        song = text;
        lilv_free (text);
    }

    // A sound made in the standalone or the VST3.
    juce::MemoryBlock fromProcessor;
    {
        // A processor state with program 7 and one edit, made in an inner scope and kept only as
        // bytes.
        auto processor = makeProcessor();
        processor->setCurrentProgram (7);
        setPlain (*processor, "reso", 0.8f);
        processor->getStateInformation (fromProcessor);
    }

    struct Case
    {
        const char* what;
        // The program the box must show once the case has been applied.
        int program;
        std::function<void (tavlv2::Instance&)> apply;
    };
    const Case cases[] {
        { "a factory preset loaded by the host", 17, [] (tavlv2::Instance& p) { applyPreset (p, 17); } },
        { "the last preset", 31, [] (tavlv2::Instance& p) { applyPreset (p, 31); } },
        { "a host's saved song restored", 23,
            [&w, &song] (tavlv2::Instance& p)
            {
                LilvState* state = lilv_state_new_from_string (w.world, &p.features->urids.map, song.c_str());
                ASSERT_NE (state, nullptr);
                restoreState (state, p);
                lilv_state_free (state);
            } },
        { "a state from the processor", 7, [&fromProcessor] (tavlv2::Instance& p) { ASSERT_EQ (restoreThroughInterface (p, fromProcessor), LV2_STATE_SUCCESS); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto plugin = load (48000.0, 256);
        ASSERT_NE (plugin->handle, nullptr);
        HostedEditor host (*plugin);
        // A fresh instance shows the first program before anything has been applied to it.
        EXPECT_EQ (host.runAndShow(), presetName (0));

        c.apply (*plugin);
        // After the preset or state is applied, both the box and the plug-in's program port name
        // the case's program.
        EXPECT_EQ (host.runAndShow(), presetName (c.program));
        EXPECT_EQ (plugin->program, (float) c.program);

        // The editor's > steps from the program shown; the plug-in takes it, reports it and
        // saves it with the next program's sound.
        const int next = (c.program + 1) % (int) tav::presets().size();
        // The button's handler is called directly, as if pressed; its choice goes through the
        // bridge onto the event input.
        host.editor->nextButton.onClick();
        EXPECT_EQ (host.runAndShow(), presetName (next));
        EXPECT_EQ (plugin->program, (float) next);
        // A second block and report must not move the box back to the earlier program.
        EXPECT_EQ (host.runAndShow(), presetName (next)) << "the box stays on the choice";

        const auto saved = saveThroughInterface (*plugin);
        ASSERT_TRUE (saved.ok);
        // The saved state must carry the next program's own values, not just its number, checked
        // against a processor set straight to that program.
        auto reloaded = makeProcessor(), expected = makeProcessor();
        reloaded->setStateInformation (saved.block.getData(), (int) saved.block.getSize());
        expected->setCurrentProgram (next);
        EXPECT_EQ (reloaded->getCurrentProgram(), next);
        for (int i = 0; i < tav::numParams; ++i)
        {
            const auto& row = tav::paramTable()[i];
            EXPECT_NEAR (plainOf (*reloaded, i), plainOf (*expected, i), 1e-5f * (row.maxValue - row.minValue)) << row.id;
        }
    }
}
} // namespace
