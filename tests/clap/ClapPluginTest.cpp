// The CLAP plug-in through its entry point, as a host drives it: the factory and the
// extensions, blocks of notes and parameter events rendered exactly as the instrument renders
// them, every parameter's text both ways, the state block shared with the LV2 plug-in, calls
// out of order, and no allocation in process. The built Tavik.clap is loaded as a host loads it.

#include "ClapTestHost.h"
#include "../lv2/Lv2TestHost.h"

#include "dsp/Lanes.h"
#include "instrument/Instrument.h"
#include "lv2/Plugin.h"
#include "lv2/StateBlock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The plug-in's entry, linked into this test program; the built file's own entry is reached
// through dlsym further down. allocationCount is read before and after a stretch of calls, and a
// difference of zero is taken to mean nothing was allocated in between.
extern "C" const clap_plugin_entry_t clap_entry;
long allocationCount();

namespace
{

using tavclap::Events;
using tavclap::Instance;

// The sample rate and the largest block announced at activate. Reference's buffers hold exactly
// maxBlock frames, so every block rendered through it must be no longer than 512; phrase keeps to
// that.
constexpr double rate = 48000.0;
constexpr std::uint32_t maxBlock = 512;

// Unknown ids fail the current test through EXPECT_GE, but the negative index is still returned
// and the test carries on.
int paramId (const char* id)
{
    const int i = tav::paramIndex (id);
    EXPECT_GE (i, 0) << id;
    return i;
}

// The same events played on the instrument itself, as the other formats play it.
struct Reference
{
    // The instrument played directly, with its own output buffers that each process call
    // overwrites from frame zero.
    tav::Instrument instrument;
    std::vector<float> left = std::vector<float> (maxBlock), right = std::vector<float> (maxBlock);

    // Prepared in pieces for long blocks, every parameter set to the table's default (the values a
    // fresh CLAP instance reports), and only then are the effects readied for those settings, so
    // both sides start from the same state.
    Reference()
    {
        instrument.prepare (rate, (int) maxBlock, tav::Instrument::LongBlocks::inPieces);
        for (int i = 0; i < tav::numParams; ++i)
            instrument.setValue (i, tav::paramTable()[i].defaultValue);
        instrument.engine.readyEffectsFor (instrument.engine.settings);
    }

    // Denormals are flushed for the whole block, so arithmetic on tiny values cannot make the two
    // renderings differ in their last bits.
    void process (std::uint32_t frames, const Events& events)
    {
        tav::dsp::ScopedFlushDenormals flush;
        instrument.beginBlock (left.data(), right.data(), (int) frames);
        // Events are taken in list order. The instrument renders up to each event's time before
        // applying it, which splits the block at every event. For example, a cutoff event at frame
        // 40 of a 512-frame block leaves frames 0 to 39 on the old cutoff and frames 40 to 511 on
        // the new one.
        for (const auto& e : events.all())
        {
            instrument.renderUntil (e.header.time);
            if (e.header.type == CLAP_EVENT_NOTE_ON || e.header.type == CLAP_EVENT_NOTE_OFF)
            {
                // A CLAP note becomes a three-byte MIDI message on channel one. Velocity is scaled
                // to 0..127 and rounded: 100/127 gives 100, 0.5 gives lround(63.5) = 64. A
                // note-off always carries velocity 0.
                const bool on = e.header.type == CLAP_EVENT_NOTE_ON;
                const std::uint8_t b[3] { (std::uint8_t) (on ? 0x90 : 0x80), (std::uint8_t) e.note.key,
                    (std::uint8_t) (on ? std::lround (e.note.velocity * 127.0) : 0) };
                instrument.dispatch (b, 3);
            }
            else if (e.header.type == CLAP_EVENT_MIDI)
                instrument.dispatch (e.midi.data, 3);
            else if (e.header.type == CLAP_EVENT_PARAM_VALUE)
                instrument.setValue ((int) e.param.param_id, (float) e.param.value);
        }
        // Renders whatever remains of the block after the last event.
        instrument.endBlock();
    }
};

// A phrase over many blocks of uneven length: notes in both dialects, a chord, parameter
// moves inside blocks (a cutoff sweep, a choice, the volume) and releases into the tail.
std::vector<std::pair<std::uint32_t, Events>> phrase()
{
    // Each entry pairs a block's frame count with the events that fall inside it.
    std::vector<std::pair<std::uint32_t, Events>> blocks;
    const int cutoff = paramId ("cutoff"), volume = paramId ("volume"), wave = paramId ("range");

    for (int b = 0; b < 60; ++b)
    {
        // Lengths cycle 512, 100, 333. Blocks 0, 3, 6 and so on are 512 frames, blocks 1, 4 and so
        // on are 100, and the rest are 333. The 60 blocks total 20 × 945 = 18900 frames, so events
        // land at many different offsets from the start of the stream.
        const std::uint32_t frames = b % 3 == 0 ? 512u : (b % 3 == 1 ? 100u : 333u);
        Events e;
        if (b == 0)
        {
            // Block 0 mixes the dialects: a CLAP note-on at frame 0 with velocity 100/127, a raw
            // MIDI note-on for key 64 at frame 17, and a cutoff move at frame 40.
            e.note (0, CLAP_EVENT_NOTE_ON, 60, 100.0 / 127.0);
            e.midi (17, 0x90, 64, 90);
            e.param (40, (clap_id) cutoff, 800.0);
        }
        if (b == 5)
        {
            // Block 5 is 333 frames long. A second note, a step of the range choice and a cutoff
            // jump follow one another within the first 60 frames.
            e.note (3, CLAP_EVENT_NOTE_ON, 67, 0.5);
            e.param (50, (clap_id) wave, 1.0);
            e.param (60, (clap_id) cutoff, 2400.0);
        }
        // A sweep mid-block. Block 6 (512 frames) moves cutoff to 1500 at frame 256; block 19 (100
        // frames) moves it to 3450 at frame 50.
        if (b > 5 && b < 20)
            e.param (frames / 2, (clap_id) cutoff, 600.0 + 150.0 * b);
        // Volume is moved to 60% of the way from its minimum to its maximum, taken from the table
        // so it stays inside whatever range the table gives.
        if (b == 12)
            e.param (10, (clap_id) volume, tav::paramTable()[volume].minValue + 0.6 * (tav::paramTable()[volume].maxValue - tav::paramTable()[volume].minValue));
        if (b == 25)
        {
            // Block 25 is 100 frames long. Both notes end, one through CLAP and one through MIDI,
            // and the other note-off sits on the last frame (99). The 34 blocks after it render
            // only the release tail.
            e.note (1, CLAP_EVENT_NOTE_OFF, 60, 0.0);
            e.midi (99, 0x80, 64, 0);
            e.note (99, CLAP_EVENT_NOTE_OFF, 67, 0.0);
        }
        blocks.emplace_back (frames, std::move (e));
    }
    return blocks;
}

// Renders the phrase through an instance of this entry and through the instrument: every
// sample must agree bit for bit, and the phrase must be heard.
void expectSameAsInstrument (const clap_plugin_entry_t& entry)
{
    // ASSERT failures here return from this helper only; the calling test then ends with the
    // failure recorded.
    Instance clap (entry);
    ASSERT_NE (clap.plugin, nullptr);
    ASSERT_TRUE (clap.activate (rate, maxBlock));
    Reference ref;

    float loudest = 0.0f;
    int block = 0;
    for (const auto& [frames, events] : phrase())
    {
        ASSERT_EQ (clap.process (frames, events), CLAP_PROCESS_CONTINUE);
        ref.process (frames, events);
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            // memcmp compares the float bits, so 0.0 against -0.0, or two different NaN patterns,
            // count as differences where == would not.
            ASSERT_EQ (std::memcmp (&clap.left[i], &ref.left[i], sizeof (float)), 0) << "block " << block << " frame " << i << ": " << clap.left[i] << " vs " << ref.left[i];
            ASSERT_EQ (std::memcmp (&clap.right[i], &ref.right[i], sizeof (float)), 0) << "block " << block << " frame " << i << ": " << clap.left[i] << " vs " << ref.left[i];
            loudest = std::max (loudest, std::abs (clap.left[i]));
        }
        ++block;
    }
    // The phrase must be heard, so two silent renderings cannot pass as equal.
    EXPECT_GT (loudest, 0.01f);
}

TEST (ClapPlugin, FactoryDescriptorAndPorts)
{
    Instance clap (clap_entry);
    ASSERT_NE (clap.factory, nullptr);
    ASSERT_EQ (clap.factory->get_plugin_count (clap.factory), 1u);
    const auto* d = clap.factory->get_plugin_descriptor (clap.factory, 0);
    ASSERT_NE (d, nullptr);
    EXPECT_STREQ (d->id, "org.tavik.tavik");
    EXPECT_STREQ (d->name, "Tavik");
    std::vector<std::string> features;
    for (auto f = d->features; *f != nullptr; ++f)
        features.emplace_back (*f);
    EXPECT_EQ (features, (std::vector<std::string> { "instrument", "synthesizer", "stereo" }));

    ASSERT_NE (clap.plugin, nullptr);
    EXPECT_EQ (clap.factory->create_plugin (clap.factory, &clap.host, "org.tavik.other"), nullptr);

    const auto* notes = static_cast<const clap_plugin_note_ports_t*> (clap.extension (CLAP_EXT_NOTE_PORTS));
    ASSERT_NE (notes, nullptr);
    ASSERT_EQ (notes->count (clap.plugin, true), 1u);
    EXPECT_EQ (notes->count (clap.plugin, false), 0u);
    clap_note_port_info_t np {};
    ASSERT_TRUE (notes->get (clap.plugin, 0, true, &np));
    // Notes are accepted as both CLAP events and raw MIDI, with CLAP preferred; phrase sends both.
    EXPECT_EQ (np.supported_dialects, (std::uint32_t) (CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI));
    EXPECT_EQ (np.preferred_dialect, (std::uint32_t) CLAP_NOTE_DIALECT_CLAP);

    const auto* audio = static_cast<const clap_plugin_audio_ports_t*> (clap.extension (CLAP_EXT_AUDIO_PORTS));
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (audio->count (clap.plugin, true), 0u);
    ASSERT_EQ (audio->count (clap.plugin, false), 1u);
    clap_audio_port_info_t ap {};
    ASSERT_TRUE (audio->get (clap.plugin, 0, false, &ap));
    EXPECT_EQ (ap.channel_count, 2u);
    EXPECT_STREQ (ap.port_type, CLAP_PORT_STEREO);
    EXPECT_NE (ap.flags & CLAP_AUDIO_PORT_IS_MAIN, 0u);

    const auto* latency = static_cast<const clap_plugin_latency_t*> (clap.extension (CLAP_EXT_LATENCY));
    const auto* tail = static_cast<const clap_plugin_tail_t*> (clap.extension (CLAP_EXT_TAIL));
    const auto* render = static_cast<const clap_plugin_render_t*> (clap.extension (CLAP_EXT_RENDER));
    ASSERT_TRUE (latency != nullptr && tail != nullptr && render != nullptr);
    ASSERT_TRUE (clap.activate (44100.0, 256));
    EXPECT_EQ (latency->get (clap.plugin), 0u);
    // The tail is reported in frames at the rate given to activate: 12 seconds × 44100 = 529200.
    EXPECT_EQ (tail->get (clap.plugin), 12u * 44100u); // the processor's twelve seconds
    EXPECT_TRUE (render->set (clap.plugin, CLAP_RENDER_OFFLINE));
    EXPECT_TRUE (render->set (clap.plugin, CLAP_RENDER_REALTIME));
    EXPECT_EQ (clap.extension ("org.tavik.nothing"), nullptr);
}

TEST (ClapPlugin, RendersAsTheInstrumentBitForBit) { expectSameAsInstrument (clap_entry); }

TEST (ClapPlugin, ParametersFollowTheTable)
{
    Instance clap (clap_entry);
    // Parameter ids equal their table indices, which the tests rely on wherever they cast an index
    // to clap_id.
    ASSERT_EQ (clap.params->count (clap.plugin), (std::uint32_t) tav::numParams);
    const auto* table = tav::paramTable();

    for (int i = 0; i < tav::numParams; ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE (row.id);
        clap_param_info_t info {};
        ASSERT_TRUE (clap.params->get_info (clap.plugin, (std::uint32_t) i, &info));
        EXPECT_EQ (info.id, (clap_id) i);
        EXPECT_EQ (info.min_value, (double) row.minValue);
        EXPECT_EQ (info.max_value, (double) row.maxValue);
        EXPECT_EQ (info.default_value, (double) row.defaultValue);
        EXPECT_EQ (clap.value ((clap_id) i), (double) row.defaultValue);
        EXPECT_NE (info.flags & CLAP_PARAM_IS_AUTOMATABLE, 0u);
        // Stepped exactly when the row has choices or its unit is "st".
        EXPECT_EQ ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, row.choices != nullptr || std::strcmp (row.unit, "st") == 0);
        EXPECT_STREQ (info.name, row.name);

        // Every value's text reads back to a value with the same text; a choice to itself.
        for (double v : { (double) row.minValue, (double) row.defaultValue, (double) row.maxValue,
                 (double) row.minValue + 0.37 * (row.maxValue - row.minValue) })
        {
            // Choices only take whole values. For a choice spanning 0 to 2, the point at 0.37 of
            // the range is 0.74, which floors to 0.
            if (row.choices != nullptr)
                v = std::floor (v);
            char text[CLAP_NAME_SIZE] {};
            ASSERT_TRUE (clap.params->value_to_text (clap.plugin, (clap_id) i, v, text, sizeof text));
            EXPECT_STRNE (text, "");
            // Starts far outside any range, so a conversion that reports success without writing
            // the value would show.
            double back = -1e9;
            ASSERT_TRUE (clap.params->text_to_value (clap.plugin, (clap_id) i, text, &back)) << text;
            char again[CLAP_NAME_SIZE] {};
            clap.params->value_to_text (clap.plugin, (clap_id) i, back, again, sizeof again);
            // The texts are compared rather than the values, because the text may round; for a
            // continuous parameter only the text has to survive the round trip.
            EXPECT_STREQ (again, text) << v;
            if (row.choices != nullptr)
            {
                EXPECT_EQ (back, v);
            }
        }
        // A refused text must leave the output untouched, so the 7.0 has to survive.
        double untouched = 7.0;
        EXPECT_FALSE (clap.params->text_to_value (clap.plugin, (clap_id) i, "not a value", &untouched));
        EXPECT_EQ (untouched, 7.0);
    }

    clap_param_info_t info {};
    // numParams is one past the last valid index.
    EXPECT_FALSE (clap.params->get_info (clap.plugin, tav::numParams, &info));
    char text[8];
    EXPECT_FALSE (clap.params->value_to_text (clap.plugin, tav::numParams, 0.0, text, sizeof text));
    // A short buffer gets the text cut, still ended.
    char tiny[3] { 'x', 'x', 'x' };
    // A three-byte buffer fits two characters and the terminator. The 'x' filling shows whether
    // the last byte was written.
    ASSERT_TRUE (clap.params->value_to_text (clap.plugin, (clap_id) paramId ("cutoff"), 2500.0, tiny, sizeof tiny));
    EXPECT_EQ (tiny[2], '\0');
}

TEST (ClapPlugin, FlushWhileInactiveReachesTheSound)
{
    const int cutoff = paramId ("cutoff"), wave = paramId ("range");
    const auto& cutRow = tav::paramTable()[cutoff];

    Instance clap (clap_entry);
    Events flushed;
    flushed.param (0, (clap_id) cutoff, 1234.0);
    // 1.6 becomes 2.0, not 1.0: a choice value is rounded to the nearest step.
    flushed.param (0, (clap_id) wave, 1.6);                 // a choice takes a whole step
    flushed.param (0, (clap_id) cutoff + 0, std::nan ("")); // not a number: no change
    flushed.param (0, 9999, 1.0);                           // no such parameter
    clap.params->flush (clap.plugin, &flushed.in, nullptr);
    EXPECT_EQ (clap.value ((clap_id) cutoff), 1234.0);
    EXPECT_EQ (clap.value ((clap_id) wave), 2.0);

    Events beyond;
    // Far beyond the range, so clamped to the table's maximum.
    beyond.param (0, (clap_id) cutoff, 1e9);
    clap.params->flush (clap.plugin, &beyond.in, nullptr);
    EXPECT_EQ (clap.value ((clap_id) cutoff), (double) cutRow.maxValue);

    // The flushed values are the sound's from the first block.
    Reference ref;
    // The reference gets the same values by hand. The CLAP instance received them before activate,
    // so this checks that activation keeps them.
    ref.instrument.setValue (cutoff, cutRow.maxValue);
    ref.instrument.setValue (wave, 2.0f);
    ASSERT_TRUE (clap.activate (rate, maxBlock));
    Events notes;
    notes.note (0, CLAP_EVENT_NOTE_ON, 48, 1.0);
    ASSERT_EQ (clap.process (maxBlock, notes), CLAP_PROCESS_CONTINUE);
    ref.process (maxBlock, notes);
    // Only the left channel is compared here.
    EXPECT_EQ (std::memcmp (clap.left.data(), ref.left.data(), maxBlock * sizeof (float)), 0);

    // While active, a flush reaches the next block.
    Events more;
    // A flush while active is expected to take effect from the next block, so the reference
    // applies it just before rendering its block.
    more.param (0, (clap_id) cutoff, 300.0);
    clap.params->flush (clap.plugin, &more.in, nullptr);
    ref.instrument.setValue (cutoff, 300.0f);
    ASSERT_EQ (clap.process (maxBlock, Events {}), CLAP_PROCESS_CONTINUE);
    ref.process (maxBlock, Events {});
    EXPECT_EQ (std::memcmp (clap.left.data(), ref.left.data(), maxBlock * sizeof (float)), 0);
}

TEST (ClapPlugin, StateRoundTripsAndMovesToTheLv2PluginUnchanged)
{
    const int cutoff = paramId ("cutoff"), wave = paramId ("range");

    Instance first (clap_entry);
    Events set;
    set.param (0, (clap_id) cutoff, 777.0);
    set.param (0, (clap_id) wave, 2.0);
    first.params->flush (first.plugin, &set.in, nullptr);
    const auto saved = first.save();
    ASSERT_GT (saved.size(), 8u);
    // The block starts with a fixed four-byte tag.
    EXPECT_EQ (std::memcmp (saved.data(), "VC2!", 4), 0);

    Instance second (clap_entry);
    ASSERT_TRUE (second.load (saved));
    // Loading a state asks the host to rescan the parameters exactly once.
    EXPECT_EQ (second.rescans, 1);
    EXPECT_EQ (second.value ((clap_id) cutoff), 777.0);
    EXPECT_EQ (second.value ((clap_id) wave), 2.0);
    // Saving right after loading gives back the same bytes, so nothing is lost or reordered.
    EXPECT_EQ (second.save(), saved);

    // The LV2 plug-in restores the block and saves it back byte for byte, and the block an
    // LV2 plug-in saves loads here.
    tavlv2::UridMap urids;
    // Store acts as the LV2 state handle, holding the block as text together with the URIDs for
    // its key and type.
    tav::lv2::Plugin lv2 (rate, (int) maxBlock, urids.map);
    struct Store
    {
        std::string text;
        std::uint32_t key = 0, type = 0;
    } store;
    store.text = tav::lv2::toBlockText (saved);
    store.key = urids.id (tav::lv2::stateStringUri);
    store.type = urids.id (LV2_ATOM__String);
    // Answers only the key the plug-in saves under. The size counts the terminating null, as LV2
    // strings do.
    const auto retrieve = [] (LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type, std::uint32_t* flags) -> const void*
    {
        auto& s = *static_cast<Store*> (h);
        if (key != s.key)
            return nullptr;
        *size = s.text.size() + 1;
        *type = s.type;
        *flags = 0;
        return s.text.c_str();
    };
    ASSERT_EQ (lv2.restore (retrieve, &store), LV2_STATE_SUCCESS);
    EXPECT_EQ (lv2.value (cutoff), 777.0f);

    Store back;
    const auto keep = [] (LV2_State_Handle h, std::uint32_t, const void* value, std::size_t size, std::uint32_t, std::uint32_t) -> LV2_State_Status
    {
        // Drops the terminating null that the size includes.
        static_cast<Store*> (h)->text.assign (static_cast<const char*> (value), size - 1);
        return LV2_STATE_SUCCESS;
    };
    ASSERT_EQ (lv2.save (keep, &back), LV2_STATE_SUCCESS);
    std::vector<std::uint8_t> fromLv2;
    // Decodes the text back to bytes, refusing anything over 1 << 20 = 1048576 bytes.
    ASSERT_TRUE (tav::lv2::fromBlockText (back.text.c_str(), back.text.size(), 1 << 20, fromLv2));
    EXPECT_EQ (fromLv2, saved);

    // A fresh CLAP instance loads the LV2 plug-in's block and saves the original bytes again.
    Instance third (clap_entry);
    ASSERT_TRUE (third.load (fromLv2));
    EXPECT_EQ (third.save(), saved);
}

TEST (ClapPlugin, StateFromALaterVersionLoadsAndDamagedStatesAreRefused)
{
    const int cutoff = paramId ("cutoff");
    Instance clap (clap_entry);
    const auto defaults = clap.save();

    float values[tav::numParams];
    for (int i = 0; i < tav::numParams; ++i)
        values[i] = tav::paramTable()[i].defaultValue;
    values[cutoff] = 1500.0f;
    tav::StoredState later;
    // A valid block with cutoff at 1500 is written, then parsed into a tree so pieces unknown to
    // this code can be added.
    ASSERT_EQ (tav::readState (tav::writeState (values, 3, nullptr).data(), tav::writeState (values, 3, nullptr).size(), later), "");
    later.tree.setAttribute ("comingSoon", "yes");
    later.tree.children.push_back ({ "PARAM", { { "id", "futureKnob" }, { "value", "0.5" } }, {} });
    const auto laterBlock = tav::writeStateTree (later.tree);

    ASSERT_TRUE (clap.load (laterBlock));
    EXPECT_EQ (clap.value ((clap_id) cutoff), 1500.0);
    const auto resaved = clap.save();
    const std::string text (resaved.begin(), resaved.end());
    EXPECT_NE (text.find ("futureKnob"), std::string::npos);
    EXPECT_NE (text.find ("comingSoon"), std::string::npos);

    // Three damaged blocks: an empty one, the tag followed by junk, and the first half of a valid
    // block.
    for (const auto& damaged : { std::vector<std::uint8_t> {}, std::vector<std::uint8_t> { 'V', 'C', '2', '!', 9, 9, 9, 9 },
             std::vector<std::uint8_t> (defaults.begin(), defaults.begin() + (long) defaults.size() / 2) })
    {
        EXPECT_FALSE (clap.load (damaged));
        // A refused load keeps the 1500 from the state that loaded before.
        EXPECT_EQ (clap.value ((clap_id) cutoff), 1500.0); // a refused state changes nothing
    }
}

TEST (ClapPlugin, CallsOutOfOrderAreSurvived)
{
    // Inputs out of range: key 200 is beyond MIDI's 0 to 127, the velocity is NaN, and the raw
    // MIDI data bytes are 0xff.
    Events notes;
    notes.note (0, CLAP_EVENT_NOTE_ON, 60, 1.0);
    notes.note (10, CLAP_EVENT_NOTE_ON, 200, 1.0); // no such key
    notes.note (20, CLAP_EVENT_NOTE_ON, 62, std::nan (""));
    notes.midi (5, 0x90, 0xff, 0xff);

    {
        Instance clap (clap_entry);
        clap.left.assign (maxBlock, 0.0f);
        clap.right.assign (maxBlock, 0.0f);
        // While inactive, starting to process is refused and a block returns an error.
        EXPECT_FALSE (clap.plugin->start_processing (clap.plugin));
        EXPECT_EQ (clap.process (64, notes), CLAP_PROCESS_ERROR);
        clap.plugin->reset (clap.plugin);
        clap.plugin->deactivate (clap.plugin);
        // A rate of zero or NaN is refused.
        EXPECT_FALSE (clap.plugin->activate (clap.plugin, 0.0, 1, 512));
        EXPECT_FALSE (clap.plugin->activate (clap.plugin, std::nan (""), 1, 512));
        ASSERT_TRUE (clap.activate (rate, maxBlock));
        // A second activate without a deactivate, at another rate and block size. Both are
        // expected to succeed.
        ASSERT_TRUE (clap.activate (96000.0, 128)); // again, without a deactivate
        EXPECT_EQ (clap.process (128, notes), CLAP_PROCESS_CONTINUE);
        clap.left.assign (2000, 0.0f); // longer than announced: rendered in pieces
        clap.right.assign (2000, 0.0f);
        EXPECT_EQ (clap.process (2000, notes), CLAP_PROCESS_CONTINUE);
        clap.plugin->reset (clap.plugin);
        // The instance saves and reloads its own state while active, then renders a block on the
        // loaded state.
        ASSERT_TRUE (clap.load (clap.save())); // while active
        EXPECT_EQ (clap.process (128, Events {}), CLAP_PROCESS_CONTINUE);
        // Destroyed while active and processing.
    }
    {
        // No outputs at all, and no events.
        Instance clap (clap_entry);
        ASSERT_TRUE (clap.activate (rate, 64));
        // Zero-initialised, so there are no output buffers and no event lists, only a frame count.
        clap_process_t p {};
        p.frames_count = 64;
        EXPECT_EQ (clap.plugin->process (clap.plugin, &p), CLAP_PROCESS_CONTINUE);
    }
}

TEST (ClapPlugin, ProcessAllocatesNothing)
{
    Instance clap (clap_entry);
    ASSERT_TRUE (clap.activate (rate, maxBlock));
    const auto blocks = phrase();
    Events flushed;
    flushed.param (0, (clap_id) paramId ("cutoff"), 900.0);

    // Counting starts after the phrase's events are built. Only the plug-in's process,
    // flush-while-active and reset calls fall between the two readings.
    const long before = allocationCount();
    for (const auto& [frames, events] : blocks)
        clap.process (frames, events);
    clap.params->flush (clap.plugin, &flushed.in, nullptr);
    clap.process (maxBlock, blocks[0].second);
    clap.plugin->reset (clap.plugin);
    EXPECT_EQ (allocationCount() - before, 0);
}

// A host's thread check: the test's own thread is the main thread; the audio thread is the
// one that says so.
struct ThreadCheck
{
    // main is the thread that built the check. audio stays empty except while a thread started as
    // the audio thread is running.
    std::thread::id main = std::this_thread::get_id();
    std::thread::id audio;
    clap_host_thread_check_t extension { [] (const clap_host_t* h) { return std::this_thread::get_id() == checkOf (h).main; },
        [] (const clap_host_t* h) { return std::this_thread::get_id() == checkOf (h).audio; } };

    // The extension's callbacks get only the host pointer, so they reach the check through this
    // static. offer() points it at the latest ThreadCheck, so one check is in use at a time.
    static ThreadCheck* current;
    static ThreadCheck& checkOf (const clap_host_t*) { return *current; }

    tavclap::MoreExtensions offer()
    {
        current = this;
        return { [] (void* self, const char* id) -> const void*
            { return std::strcmp (id, CLAP_EXT_THREAD_CHECK) == 0 ? &static_cast<ThreadCheck*> (self)->extension : nullptr; },
            this };
    }
};
ThreadCheck* ThreadCheck::current = nullptr;

// A call from the wrong thread, when the host can tell, is refused and changes nothing; the
// same call from its own thread is taken.
TEST (ClapPlugin, CallsFromTheWrongThreadAreRefused)
{
#ifndef NDEBUG
    // Debug builds skip this test. Otherwise each case is run on a fresh instance.
    GTEST_SKIP() << "a debug build stops at a call from the wrong thread";
#endif
    enum class Where { main, audio, other };
    enum class Call { activate, deactivate, process, reset, save, load, flushInactive, flushActive };
    struct Case
    {
        Call call;
        Where where;
        bool taken;
    };
    // For each call, the thread it belongs on (taken) and one or two others (refused).
    const Case cases[] {
        { Call::activate, Where::main, true }, { Call::activate, Where::audio, false }, { Call::activate, Where::other, false },
        { Call::deactivate, Where::main, true }, { Call::deactivate, Where::audio, false },
        { Call::process, Where::audio, true }, { Call::process, Where::main, false }, { Call::process, Where::other, false },
        { Call::reset, Where::audio, true }, { Call::reset, Where::main, false },
        { Call::save, Where::main, true }, { Call::save, Where::audio, false },
        { Call::load, Where::main, true }, { Call::load, Where::other, false },
        { Call::flushInactive, Where::main, true }, { Call::flushInactive, Where::audio, false },
        { Call::flushActive, Where::audio, true }, { Call::flushActive, Where::main, false },
    };

    const auto cutoff = (clap_id) paramId ("cutoff");
    Events held;
    held.note (0, CLAP_EVENT_NOTE_ON, 60, 1.0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "call " << (int) c.call << " on thread " << (int) c.where);
        ThreadCheck check;
        Instance clap (clap_entry, "org.tavik.tavik", check.offer());
        ASSERT_NE (clap.plugin, nullptr);

        // Runs the call on the thread the case names; the audio thread is a thread of its own.
        auto on = [&] (Where where, auto&& call)
        {
            // The main case runs on the test's own thread, which the check recognises as main.
            if (where == Where::main)
                return call();
            // The result starts value-initialised and is overwritten by the call on the spawned
            // thread.
            decltype (call()) result {};
            std::thread t ([&]
                {
                    // Only the audio case stamps its id. The other thread's id matches neither
                    // main nor audio.
                    if (where == Where::audio)
                        check.audio = std::this_thread::get_id();
                    result = call();
                });
            t.join();
            // Cleared after the join, because a finished thread's id may be given to a later
            // thread; without this, that later thread could pass as the audio thread.
            check.audio = {};
            return result;
        };
        auto audio = [&] (auto&& call) { return on (Where::audio, call); };

        // These calls need an active instance. One block with a held note, processed on the audio
        // thread, gives reset something to silence.
        const bool startActive = c.call == Call::deactivate || c.call == Call::process || c.call == Call::reset || c.call == Call::flushActive;
        if (startActive)
        {
            ASSERT_TRUE (clap.activate (rate, maxBlock));
            ASSERT_EQ (audio ([&] { return clap.process (maxBlock, held); }), CLAP_PROCESS_CONTINUE);
        }

        bool taken = false;
        switch (c.call)
        {
            case Call::activate:
                taken = on (c.where, [&] { return clap.plugin->activate (clap.plugin, rate, 1, maxBlock); });
                // A refused activate leaves the instance inactive, which a block on the audio
                // thread shows by returning an error.
                if (! taken) // refused: still inactive
                {
                    EXPECT_EQ (audio ([&] { return clap.process (64, Events {}); }), CLAP_PROCESS_ERROR);
                }
                break;
            case Call::deactivate:
                on (c.where, [&] { clap.plugin->deactivate (clap.plugin); return 0; });
                // A deactivate was taken exactly when the next block is refused.
                taken = audio ([&] { return clap.process (64, Events {}); }) == CLAP_PROCESS_ERROR;
                break;
            case Call::process:
                // Seven is not a sample a block would render, so a refused block shows by leaving
                // it in place.
                clap.left.assign (maxBlock, 7.0f);
                taken = on (c.where, [&] { return clap.process (64, held); }) == CLAP_PROCESS_CONTINUE;
                EXPECT_EQ (clap.left[0] == 7.0f, ! taken) << "a refused block leaves the buffers alone";
                break;
            case Call::reset:
            {
                // A held note sounds on after a refused reset and is silenced by a taken one.
                on (c.where, [&] { clap.plugin->reset (clap.plugin); return 0; });
                // 40 blocks of 512 frames, about 0.43 s at 48 kHz. The last block checked is near
                // silence after a taken reset, while the held note still sounds after a refused
                // one.
                for (int b = 0; b < 40; ++b)
                    audio ([&] { return clap.process (maxBlock, Events {}); });
                float loudest = 0.0f;
                for (float v : clap.left)
                    loudest = std::max (loudest, std::abs (v));
                taken = loudest < 1.0e-4f;
                break;
            }
            case Call::save:
                // A refused save yields an empty block.
                taken = ! on (c.where, [&] { return clap.save(); }).empty();
                break;
            case Call::load:
            {
                // The block comes from another instance with cutoff set to 1234. The load was
                // taken if the value arrives here.
                Instance other (clap_entry);
                Events e;
                e.param (0, cutoff, 1234.0);
                other.params->flush (other.plugin, &e.in, nullptr);
                const auto block = other.save();
                on (c.where, [&] { return clap.load (block); });
                taken = clap.value (cutoff) == 1234.0;
                break;
            }
            case Call::flushInactive:
            case Call::flushActive:
            {
                Events e;
                e.param (0, cutoff, 1234.0);
                // The same flush serves both cases; only whether the instance was activated first
                // differs.
                on (c.where, [&] { clap.params->flush (clap.plugin, &e.in, nullptr); return 0; });
                taken = clap.value (cutoff) == 1234.0;
                break;
            }
        }
        EXPECT_EQ (taken, c.taken);
    }
}

// The editor comes with the framework: the plug-in's code alone offers no gui extension (nor
// the timer and descriptor callbacks that drive one), and the built file offers them exactly
// when it was built with the framework.
TEST (ClapPlugin, TheEditorIsOfferedOnlyWithTheFramework)
{
    // The extensions that come only with the editor.
    const char* ids[] { CLAP_EXT_GUI, CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_POSIX_FD_SUPPORT };
    {
        Instance clap (clap_entry);
        for (const char* id : ids)
            EXPECT_EQ (clap.extension (id), nullptr) << id;
    }

    // The built file is loaded as a host loads it. TAVIK_CLAP_WITH_EDITOR says whether it was
    // built with the editor's framework.
    void* lib = dlopen (TAVIK_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (lib, nullptr) << dlerror();
    {
        Instance clap (*static_cast<const clap_plugin_entry_t*> (dlsym (lib, "clap_entry")));
        for (const char* id : ids)
            EXPECT_EQ (clap.extension (id) != nullptr, (bool) TAVIK_CLAP_WITH_EDITOR) << id;
    }
    dlclose (lib);
}

TEST (ClapPlugin, TheBuiltFileLoadsAndRendersTheSame)
{
    void* lib = dlopen (TAVIK_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (lib, nullptr) << dlerror();
    const auto* entry = static_cast<const clap_plugin_entry_t*> (dlsym (lib, "clap_entry"));
    ASSERT_NE (entry, nullptr);
    // The built file's CLAP version is checked for compatibility before it renders the same phrase
    // against the instrument.
    EXPECT_TRUE (clap_version_is_compatible (entry->clap_version));
    expectSameAsInstrument (*entry);
    dlclose (lib);
}

} // namespace
