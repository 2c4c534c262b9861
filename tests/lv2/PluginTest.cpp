// The LV2 plug-in driven through its C interface, as a host drives it: control ports,
// MIDI and tempo at frame offsets, bad input on every port, state, and no allocation in
// run().

#include "lv2/Plugin.h"
#include "presets/Presets.h"
#include "tests/lv2/Lv2TestHost.h"

#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

// Counted in AllocationCounter.cpp.
long allocationCount();

namespace
{
using tavlv2::Instance;

tav::lv2::Plugin& pluginOf (Instance& i) { return *static_cast<tav::lv2::Plugin*> (i.handle); }

struct Audio
{
    std::vector<float> left, right;
};

// Runs blocks of `block` frames for `total` frames; `events` queues each block's events.
template <typename Events>
Audio play (Instance& plugin, int total, int block, Events&& events)
{
    Audio out;
    for (int start = 0; start < total; start += block)
    {
        const int n = std::min (block, total - start);
        events (plugin.events, start, n);
        plugin.run ((std::uint32_t) n);
        out.left.insert (out.left.end(), plugin.left.begin(), plugin.left.begin() + n);
        out.right.insert (out.right.end(), plugin.right.begin(), plugin.right.begin() + n);
    }
    return out;
}

Audio playNote (Instance& plugin, int total = 24000, int block = 256)
{
    return play (plugin, total, block, [] (tavlv2::Sequence& s, int start, int)
        {
            if (start == 0)
                s.midi (0, 0x90, 60, 100);
        });
}

double rms (const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float v : x)
        sum += (double) v * v;
    return x.empty() ? 0.0 : std::sqrt (sum / (double) x.size());
}

bool sameBits (float a, float b) { return std::memcmp (&a, &b, sizeof a) == 0; }

bool allFinite (const Audio& a)
{
    return std::all_of (a.left.begin(), a.left.end(), [] (float v) { return std::isfinite (v); })
           && std::all_of (a.right.begin(), a.right.end(), [] (float v) { return std::isfinite (v); });
}

TEST (Lv2Plugin, ANoteSoundsFromItsFrameOffset)
{
    for (const int offset : { 0, 1, 100, 255 })
    {
        SCOPED_TRACE (offset);
        Instance plugin (48000.0, 256);
        ASSERT_NE (plugin.handle, nullptr);
        plugin.activate();
        plugin.events.midi (offset, 0x90, 69, 127);
        plugin.run (256);

        const auto first = std::find_if (plugin.left.begin(), plugin.left.end(), [] (float v) { return v != 0.0f; });
        ASSERT_NE (first, plugin.left.end());
        // The attack starts at zero: the first audible sample follows the event closely.
        const auto at = first - plugin.left.begin();
        EXPECT_GE (at, offset);
        EXPECT_LE (at, offset + 2);
        EXPECT_GT (plugin.peak, 0.0f);
    }
}

TEST (Lv2Plugin, EventsInsideABlockSplitTheRenderExactlyAsBlockBoundariesDo)
{
    // One block of 512 with a note-on at 100 and a note-off at 300, against blocks of 100,
    // 200 and 212 with the events at their starts: the same engine calls, the same bits.
    Instance split (48000.0, 512), blocks (48000.0, 512);
    split.activate();
    blocks.activate();
    split.set ("ea", 0.001f);
    blocks.set ("ea", 0.001f);

    split.events.midi (100, 0x90, 60, 90);
    split.events.midi (300, 0x80, 60, 0);
    split.run (512);

    std::vector<float> joined;
    for (const auto& [frames, status] : { std::pair<int, int> { 100, 0 }, { 200, 0x90 }, { 212, 0x80 } })
    {
        if (status != 0)
            blocks.events.midi (0, (std::uint8_t) status, 60, status == 0x90 ? 90 : 0);
        blocks.run ((std::uint32_t) frames);
        joined.insert (joined.end(), blocks.left.begin(), blocks.left.begin() + frames);
    }

    ASSERT_EQ (joined.size(), 512u);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (split.left[(std::size_t) i], joined[(std::size_t) i]) << "frame " << i;
}

TEST (Lv2Plugin, BadControlValuesNeverReachTheEngine)
{
    struct Case
    {
        const char* id;
        float sent;
        float heard; // the value a correct port would have given the same sound
    };
    const Case cases[] {
        { "cutoff", NAN, 2500.0f },
        { "cutoff", INFINITY, 2500.0f },
        { "cutoff", 1.0e9f, 20000.0f },
        { "cutoff", -4.0f, 20.0f },
        { "chorus", 2.6f, 3.0f },
        { "volume", 100.0f, 12.0f },
        { "bend", 2.4f, 2.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " = " + std::to_string (c.sent));
        Instance bad (48000.0, 256), good (48000.0, 256);
        bad.activate();
        good.activate();
        bad.set (c.id, c.sent);
        good.set (c.id, c.heard);

        const auto a = playNote (bad, 4800);
        const auto b = playNote (good, 4800);
        ASSERT_TRUE (allFinite (a));
        EXPECT_EQ (a.left, b.left);
        EXPECT_EQ (pluginOf (bad).value (tav::paramIndex (c.id)), c.heard);
    }
}

TEST (Lv2Plugin, ControlPortsAreReadOnceEveryRun)
{
    Instance plugin (48000.0, 256);
    plugin.activate();
    plugin.set ("chorus", 0.0f);
    plugin.set ("fenv", 0.0f);
    plugin.set ("fkey", 0.0f);
    plugin.set ("cutoff", 20000.0f);
    const auto bright = playNote (plugin, 9600);
    plugin.activate();
    plugin.set ("cutoff", 30.0f);
    const auto dark = playNote (plugin, 9600);
    EXPECT_LT (rms (dark.left), 0.5 * rms (bright.left));
    EXPECT_EQ (pluginOf (plugin).value (tav::paramIndex ("cutoff")), 30.0f);
}

TEST (Lv2Plugin, OutputsThatShareOrLackBuffersGetWhatSeparateCopiesWould)
{
    // Against an instance with two buffers of its own: outputs on one buffer, overlapping
    // either way, or one of them unconnected. Where they share samples the right side's
    // copy lands last. The default chorus makes the two sides differ.
    constexpr int n = 256, shift = 5;
    struct Case
    {
        const char* what;
        int left, right; // offsets into one buffer; -1 unconnected
    };
    const Case cases[] {
        { "one buffer for both", 0, 0 },
        { "the right a few samples after the left", 0, shift },
        { "the right a few samples before the left", shift, 0 },
        { "the left unconnected", -1, 0 },
        { "the right unconnected", 0, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Instance reference (48000.0, n), shared (48000.0, n);
        reference.activate();
        shared.activate();
        std::vector<float> buffer (n + shift);
        shared.descriptor->connect_port (shared.handle, tav::lv2::leftOutPort, c.left < 0 ? nullptr : buffer.data() + c.left);
        shared.descriptor->connect_port (shared.handle, tav::lv2::rightOutPort, c.right < 0 ? nullptr : buffer.data() + c.right);

        for (int block = 0; block < 12; ++block)
        {
            if (block == 1)
                for (auto* i : { &reference, &shared })
                    i->events.midi (0, 0x90, 57, 110);
            std::fill (buffer.begin(), buffer.end(), NAN);
            reference.run (n);
            shared.run (n);

            std::vector<float> expected (buffer.size(), NAN);
            if (c.left >= 0)
                std::copy (reference.left.begin(), reference.left.end(), expected.begin() + c.left);
            if (c.right >= 0)
                std::copy (reference.right.begin(), reference.right.end(), expected.begin() + c.right);
            for (std::size_t i = 0; i < buffer.size(); ++i)
            {
                if (std::isnan (expected[i]))
                    continue;
                ASSERT_TRUE (sameBits (buffer[i], expected[i])) << "block " << block << ", sample " << i;
            }
        }
        EXPECT_GT (rms (reference.left), 0.0);
        EXPECT_NE (reference.left, reference.right);
    }
}

TEST (Lv2Plugin, TempoComesFromTimePositionAndTheLastAcceptedOneIsKept)
{
    Instance plugin (48000.0, 256);
    plugin.activate();
    auto& engine = pluginOf (plugin).engine;
    EXPECT_EQ (engine.bpm, 120.0f) << "without a position, 120 beats per minute";

    struct Step
    {
        float sent;
        float kept;
    };
    for (const auto& s : { Step { 90.0f, 90.0f }, { 20.0f, 90.0f }, { 400.0f, 90.0f }, { 20.5f, 20.5f }, { 399.0f, 399.0f }, { NAN, 399.0f }, { -3.0f, 399.0f } })
    {
        plugin.events.tempo (10, s.sent);
        plugin.run (64);
        EXPECT_EQ (engine.bpm, s.kept) << "sent " << s.sent;
    }

    // A block without a position keeps the tempo too.
    plugin.run (64);
    EXPECT_EQ (engine.bpm, 399.0f);
}

// The dispatcher's rules are the instrument's; here its messages reach it from atoms of
// every length.
TEST (Lv2Plugin, MidiAtomsOfAnyLengthReachTheDispatcher)
{
    Instance plugin (48000.0, 256);
    plugin.activate();
    auto& engine = pluginOf (plugin).engine;

    plugin.events.midi (0, 0xe0, 0x00, 0x50);
    plugin.events.midi (1, 0xb5, 0x81, 0x7f); // controller 1 with its top bit set: ignored
    plugin.run (16);
    EXPECT_NE (engine.pitchWheel, 0.0f);
    EXPECT_EQ (engine.modWheel, 0.0f);

    // A note number beyond 127 is dropped; so are messages shorter than three bytes.
    Instance quiet (48000.0, 256);
    quiet.activate();
    const auto silent = play (quiet, 2048, 256, [] (tavlv2::Sequence& s, int start, int)
        {
            if (start != 0)
                return;
            s.midi (0, 0x90, 200, 100);
            const std::uint8_t shortNote[2] { 0x90, 60 };
            s.midi (5, shortNote, 2);
            s.midi (6, nullptr, 0);
        });
    EXPECT_EQ (rms (silent.left), 0.0);
}

TEST (Lv2Plugin, MalformedAtomsAndMissingPortsAreSurvived)
{
    Instance plugin (48000.0, 256);
    plugin.activate();

    // A note, then an event that claims more bytes than the sequence holds, then a note that
    // lies behind it and must not be read.
    plugin.events.midi (0, 0x90, 60, 100);
    auto* seq = plugin.events.atom();
    const auto usedBefore = seq->atom.size;
    plugin.events.midi (10, 0x90, 64, 100);
    auto* broken = reinterpret_cast<LV2_Atom_Event*> (reinterpret_cast<std::uint8_t*> (&seq->body) + usedBefore);
    broken->body.size = 0x7fffff00u;
    plugin.run (256);
    EXPECT_GT (rms (plugin.left), 0.0);
    int active = 0;
    for (const auto& v : pluginOf (plugin).engine.voices)
        active += v.active ? 1 : 0;
    EXPECT_EQ (active, 1) << "nothing behind the broken event is read";

    // A sequence of another type, a position object cut short, events far outside the block.
    plugin.events.tempo (0, 100.0f);
    auto* tempoEvent = reinterpret_cast<LV2_Atom_Event*> (&plugin.events.atom()->body + 1);
    tempoEvent->body.size = sizeof (LV2_Atom_Object_Body) + 4;
    plugin.events.midi (-50, 0x80, 60, 0);
    plugin.events.midi (1 << 30, 0x90, 62, 100);
    plugin.run (256);
    EXPECT_EQ (pluginOf (plugin).engine.bpm, 120.0f);
    plugin.events.atom()->atom.type = 0;
    plugin.run (256);

    // Ports that are not connected, or connected to unknown indices.
    plugin.descriptor->connect_port (plugin.handle, 999, plugin.left.data());
    for (std::uint32_t p = 0; p < tav::lv2::numPorts; ++p)
        plugin.descriptor->connect_port (plugin.handle, p, nullptr);
    plugin.run (256);
    plugin.run (0);

    plugin.connectAll (256);
    const auto audio = playNote (plugin, 2048);
    EXPECT_TRUE (allFinite (audio));
}

TEST (Lv2Plugin, ABlockLongerThanAnnouncedIsRenderedWhole)
{
    Instance small (48000.0, 64), large (48000.0, 4096);
    small.activate();
    large.activate();
    small.left.assign (3000, NAN);
    small.right.assign (3000, NAN);
    small.descriptor->connect_port (small.handle, tav::lv2::leftOutPort, small.left.data());
    small.descriptor->connect_port (small.handle, tav::lv2::rightOutPort, small.right.data());

    small.events.midi (700, 0x90, 57, 100);
    large.events.midi (700, 0x90, 57, 100);
    small.run (3000);
    large.run (3000);

    for (int i = 0; i < 3000; ++i)
    {
        ASSERT_TRUE (std::isfinite (small.left[(std::size_t) i])) << "frame " << i;
        ASSERT_NEAR (small.left[(std::size_t) i], large.left[(std::size_t) i], 1e-5f) << "frame " << i;
    }
    EXPECT_GT (rms (small.left), 0.0);
}

TEST (Lv2Plugin, EveryRateAndBlockLengthGivesBoundedSound)
{
    for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int block : { 1, 37, 256, 2048 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, blocks of " + std::to_string (block));
            Instance plugin (rate, block);
            ASSERT_NE (plugin.handle, nullptr);
            plugin.activate();
            const auto audio = playNote (plugin, (int) (rate * 0.1), block);
            ASSERT_TRUE (allFinite (audio));
            float top = 0.0f;
            for (const float v : audio.left)
                top = std::max (top, std::abs (v));
            EXPECT_GT (top, 0.01f);
            EXPECT_LE (top, 1.0f);
            EXPECT_GT (plugin.peak, 0.0f);
            EXPECT_LE (plugin.peak, 1.0f);
        }
}

// Pages of the echo's and the reverb's lines in memory (written), by the system's count,
// and in all.
struct LinePages
{
    long resident = 0, all = 0;
};

LinePages pagesOf (const std::vector<const tav::DelayLine*>& lines)
{
    const long page = ::sysconf (_SC_PAGESIZE);
    LinePages p;
    for (const auto* l : lines)
    {
        const long bytes = (long) (l->buffer.size() * sizeof (float));
        std::vector<unsigned char> in ((size_t) ((bytes + page - 1) / page));
        if (::mincore (const_cast<float*> (l->buffer.data()), (size_t) bytes, in.data()) != 0)
            return { -1, -1 };
        for (unsigned char c : in)
            p.resident += c & 1;
        p.all += (long) in.size();
    }
    return p;
}

LinePages echoPages (const tav::Engine& e) { return pagesOf ({ &e.echo.lineL, &e.echo.lineR }); }

LinePages reverbPages (const tav::Engine& e)
{
    std::vector<const tav::DelayLine*> lines { &e.reverb.preDelay[0], &e.reverb.preDelay[1] };
    for (const auto& l : e.reverb.lines)
        lines.push_back (&l);
    for (const auto& l : e.reverb.diffusers)
        lines.push_back (&l);
    return pagesOf (lines);
}

TEST (Lv2Plugin, IdleInstancesLeaveTheEffectLinesUnwrittenUntilTheEffectsSound)
{
    if (! tav::linePagesFromSystem)
        GTEST_SKIP() << "the lines come from the sanitizer's heap";
    // Instances as a large session holds them: played and left idle with echo and reverb off.
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < 8; ++i)
    {
        instances.push_back (std::make_unique<Instance> (48000.0, 256));
        instances.back()->activate();
    }
    for (int b = 0; b < 200; ++b)
        for (auto& in : instances)
        {
            if (b == 0)
                in->events.midi (10, 0x90, 60, 100);
            if (b == 20)
                in->events.midi (10, 0x80, 60, 0);
            in->run (256);
        }
    for (auto& in : instances)
    {
        const auto& e = pluginOf (*in).engine;
        ASSERT_GT (echoPages (e).all, 0);
        EXPECT_EQ (echoPages (e).resident, 0);
        EXPECT_EQ (reverbPages (e).resident, 0);
    }

    // One switches its echo on in a block: its lines are in memory from that block on,
    // taken written from the reserve, not written there.
    auto& first = *instances.front();
    first.set ("dmix", 0.5f);
    first.events.midi (0, 0x90, 64, 100);
    first.run (256);
    const auto& e = pluginOf (first).engine;
    EXPECT_EQ (echoPages (e).resident, echoPages (e).all);
    EXPECT_EQ (e.echo.lineMemory.lateWrites, 0);
    EXPECT_EQ (reverbPages (e).resident, 0);

    // An instance activated with its reverb on has its lines written at activation, before
    // any block.
    Instance on (48000.0, 256);
    on.set ("rmix", 0.4f);
    on.activate();
    EXPECT_TRUE (pluginOf (on).engine.reverb.lineMemory.ready());
    EXPECT_EQ (reverbPages (pluginOf (on).engine).resident, reverbPages (pluginOf (on).engine).all);
    EXPECT_FALSE (pluginOf (on).engine.echo.lineMemory.ready());
}

TEST (Lv2Plugin, RunAllocatesNothing)
{
    Instance plugin (48000.0, 512);
    plugin.set ("arp", 1.0f);
    plugin.set ("dmix", 0.5f);
    plugin.set ("rmix", 0.5f);
    plugin.activate();
    plugin.run (512);

    const long before = allocationCount();
    for (int b = 0; b < 200; ++b)
    {
        plugin.events.tempo (0, 100.0f + (float) b);
        for (int k = 0; k < 6; ++k)
            plugin.events.midi (k * 80, (b + k) % 3 == 0 ? 0x80 : 0x90, (std::uint8_t) (40 + (b * 7 + k * 5) % 50), 100);
        plugin.events.midi (500, 0xe0, (std::uint8_t) b, 64);
        if (b % 10 == 0)
            plugin.events.programChoice (300, b % 32);
        plugin.set ("cutoff", 100.0f + 50.0f * (float) b);
        plugin.run (512);
    }
    EXPECT_EQ (allocationCount() - before, 0);
}

// A state property store for the tests: what the plug-in saves, by key.
struct StateStore
{
    struct Item
    {
        std::vector<char> data;
        std::uint32_t type;
    };
    std::map<std::uint32_t, Item> items;

    static LV2_State_Status store (LV2_State_Handle h, std::uint32_t key, const void* value, std::size_t size, std::uint32_t type, std::uint32_t)
    {
        const auto* bytes = static_cast<const char*> (value);
        static_cast<StateStore*> (h)->items[key] = { std::vector<char> (bytes, bytes + size), type };
        return LV2_STATE_SUCCESS;
    }

    static const void* retrieve (LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type, std::uint32_t* flags)
    {
        auto& items = static_cast<StateStore*> (h)->items;
        const auto it = items.find (key);
        if (it == items.end())
            return nullptr;
        *size = it->second.data.size();
        *type = it->second.type;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return it->second.data.data();
    }
};

LV2_State_Status save (Instance& plugin, StateStore& store)
{
    return plugin.extension<LV2_State_Interface> (LV2_STATE__interface)->save (plugin.handle, StateStore::store, &store, 0, nullptr);
}

LV2_State_Status restore (Instance& plugin, StateStore& store)
{
    return plugin.extension<LV2_State_Interface> (LV2_STATE__interface)->restore (plugin.handle, StateStore::retrieve, &store, 0, nullptr);
}

TEST (Lv2Plugin, APortMovedAfterManyStillBlocksIsTaken)
{
    Instance plugin (48000.0, 64);
    plugin.activate();
    auto& p = pluginOf (plugin);
    const int cutoff = tav::paramIndex ("cutoff"), reso = tav::paramIndex ("reso"), pwm = tav::paramIndex ("pwm");

    // The engine hears every parameter's value after every block.
    auto runStill = [&] (int blocks, const char* what)
    {
        for (int b = 0; b < blocks; ++b)
            plugin.run (64);
        for (int i = 0; i < tav::numParams; ++i)
            ASSERT_EQ (p.engine.settings[i], p.value (i)) << what << ": " << tav::paramTable()[i].id;
    };

    ASSERT_NO_FATAL_FAILURE (runStill (300, "still ports"));
    plugin.set ("cutoff", 800.0f);
    ASSERT_NO_FATAL_FAILURE (runStill (1, "one port moved"));
    EXPECT_EQ (p.value (cutoff), 800.0f);

    // The last of the ports, and a move to a value that is not a number and back.
    plugin.set ("rdecay", 7.0f);
    ASSERT_NO_FATAL_FAILURE (runStill (200, "the last port moved"));
    EXPECT_EQ (p.value (tav::numParams - 1), 7.0f);
    plugin.set ("reso", NAN);
    ASSERT_NO_FATAL_FAILURE (runStill (50, "a port that is not a number"));
    EXPECT_EQ (p.value (reso), tav::paramTable()[reso].defaultValue);
    plugin.set ("reso", 0.25f);
    ASSERT_NO_FATAL_FAILURE (runStill (1, "back to a number"));
    EXPECT_EQ (p.value (reso), 0.25f);

    // A port left unconnected keeps its value whatever its old buffer holds; connected to a
    // new buffer, that buffer's value is taken.
    plugin.descriptor->connect_port (plugin.handle, (std::uint32_t) cutoff, nullptr);
    plugin.set ("cutoff", 5000.0f);
    ASSERT_NO_FATAL_FAILURE (runStill (100, "an unconnected port"));
    EXPECT_EQ (p.value (cutoff), 800.0f);
    float moved = 3000.0f;
    plugin.descriptor->connect_port (plugin.handle, (std::uint32_t) cutoff, &moved);
    ASSERT_NO_FATAL_FAILURE (runStill (100, "a port connected again"));
    EXPECT_EQ (p.value (cutoff), 3000.0f);
    moved = 2000.0f;
    ASSERT_NO_FATAL_FAILURE (runStill (1, "its new buffer moved"));
    EXPECT_EQ (p.value (cutoff), 2000.0f);

    // A port first connected after blocks without it is the host's from then on, whatever
    // it holds.
    Instance late (48000.0, 64);
    late.descriptor->connect_port (late.handle, (std::uint32_t) pwm, nullptr);
    for (int b = 0; b < 20; ++b)
        late.run (64);
    float zero = 0.0f;
    late.descriptor->connect_port (late.handle, (std::uint32_t) pwm, &zero);
    late.run (64);
    EXPECT_EQ (pluginOf (late).value (pwm), 0.0f);
    EXPECT_EQ (pluginOf (late).engine.settings[pwm], 0.0f);

    // After a restore, ports at their defaults stay out of the way block after block, and a
    // port the user moves much later takes over.
    StateStore program;
    const std::int32_t index = 21;
    program.items[plugin.features->urids.id (tav::lv2::programUri)] = { std::vector<char> ((const char*) &index, (const char*) &index + 4),
        plugin.features->urids.id (LV2_ATOM__Int) };
    plugin.set ("pwm", tav::paramTable()[pwm].defaultValue);
    ASSERT_EQ (restore (plugin, program), LV2_STATE_SUCCESS);
    ASSERT_NO_FATAL_FAILURE (runStill (300, "after the restore"));
    EXPECT_EQ (p.value (pwm), 0.8f);
    plugin.set ("pwm", 0.3f);
    ASSERT_NO_FATAL_FAILURE (runStill (1, "a port moved after the restore"));
    EXPECT_EQ (p.value (pwm), 0.3f);
}

TEST (Lv2Plugin, StateMovesToASecondInstanceAndOutlivesStalePorts)
{
    Instance first (48000.0, 256), second (48000.0, 256);
    first.activate();
    second.activate();

    // Program 21 through its program number, then edits on the ports.
    StateStore program;
    const std::int32_t index = 21;
    const auto programKey = first.features->urids.id (tav::lv2::programUri);
    program.items[programKey] = { std::vector<char> ((const char*) &index, (const char*) &index + 4), first.features->urids.id (LV2_ATOM__Int) };
    ASSERT_EQ (restore (first, program), LV2_STATE_SUCCESS);
    first.run (64);
    EXPECT_EQ (pluginOf (first).program(), 21);
    EXPECT_EQ (pluginOf (first).value (tav::paramIndex ("pwm")), 0.8f) << "the program's own value, not the port's";

    first.set ("reso", 0.8f);
    first.set ("arprate", 2.0f);
    first.run (64);

    StateStore saved;
    ASSERT_EQ (save (first, saved), LV2_STATE_SUCCESS);
    const auto key = first.features->urids.id (tav::lv2::stateStringUri);
    ASSERT_EQ (saved.items.count (key), 1u);

    // The second instance's ports still hold the defaults, as a host that never knew them.
    StateStore moved;
    moved.items[second.features->urids.id (tav::lv2::stateStringUri)] = { saved.items[key].data, second.features->urids.id (LV2_ATOM__String) };
    ASSERT_EQ (restore (second, moved), LV2_STATE_SUCCESS);
    second.run (64);

    EXPECT_EQ (pluginOf (second).program(), 21);
    for (int i = 0; i < tav::numParams; ++i)
        EXPECT_EQ (pluginOf (second).value (i), pluginOf (first).value (i)) << tav::paramTable()[i].id;

    // A port the user moves afterwards takes over again.
    second.set ("cutoff", 3000.0f);
    second.run (64);
    EXPECT_EQ (pluginOf (second).value (tav::paramIndex ("cutoff")), 3000.0f);
}

TEST (Lv2Plugin, ADamagedStateLeavesThePluginAsItWas)
{
    Instance plugin (48000.0, 256);
    plugin.activate();
    plugin.set ("cutoff", 1234.0f);
    plugin.run (64);

    auto& urids = plugin.features->urids;
    const auto stringKey = urids.id (tav::lv2::stateStringUri);
    const auto programKey = urids.id (tav::lv2::programUri);
    const auto atomString = urids.id (LV2_ATOM__String);
    const auto atomInt = urids.id (LV2_ATOM__Int);
    auto text = [] (const std::string& s) { return std::vector<char> (s.c_str(), s.c_str() + s.size() + 1); };

    struct Case
    {
        const char* what;
        std::uint32_t key;
        std::vector<char> data;
        std::uint32_t type;
        LV2_State_Status status;
    };
    const std::int32_t outside = 32;
    const Case cases[] {
        { "nothing stored", 0, {}, 0, LV2_STATE_ERR_NO_PROPERTY },
        { "a state of another type", stringKey, text ("4.VMjLg."), atomInt, LV2_STATE_ERR_BAD_TYPE },
        { "not the block text", stringKey, text ("hello"), atomString, LV2_STATE_ERR_UNKNOWN },
        { "a block too short", stringKey, text ("4.VMjLg."), atomString, LV2_STATE_ERR_UNKNOWN },
        { "a count of gigabytes", stringKey, text ("4000000000.VMjLg."), atomString, LV2_STATE_ERR_UNKNOWN },
        { "a program of the wrong size", programKey, { 1, 0 }, atomInt, LV2_STATE_ERR_BAD_TYPE },
        { "a program outside the bank", programKey, std::vector<char> ((const char*) &outside, (const char*) &outside + 4), atomInt, LV2_STATE_ERR_UNKNOWN },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StateStore store;
        if (c.key != 0)
            store.items[c.key] = { c.data, c.type };
        EXPECT_EQ (restore (plugin, store), c.status);
        plugin.run (64);
        EXPECT_EQ (pluginOf (plugin).value (tav::paramIndex ("cutoff")), 1234.0f);
        EXPECT_EQ (pluginOf (plugin).program(), 0);
    }
}

// Bank entry `program`'s plain value of parameter `index`.
float programValue (int program, int index)
{
    const auto& row = tav::paramTable()[index];
    for (const auto& [id, v] : tav::presets()[(std::size_t) program].params)
        if (std::strcmp (id, row.id) == 0)
            return v;
    return row.defaultValue;
}

TEST (Lv2Plugin, TheProgramPortReportsTheProgramSelectedLast)
{
    Instance plugin (48000.0, 256);
    plugin.activate();
    plugin.run (64);
    EXPECT_EQ (plugin.program, 0.0f) << "a fresh instance holds the first program";

    // A preset of the earlier bundle, restored by its program number.
    StateStore preset;
    const std::int32_t index = 21;
    preset.items[plugin.features->urids.id (tav::lv2::programUri)] = { std::vector<char> ((const char*) &index, (const char*) &index + 4),
        plugin.features->urids.id (LV2_ATOM__Int) };
    ASSERT_EQ (restore (plugin, preset), LV2_STATE_SUCCESS);
    plugin.run (64);
    EXPECT_EQ (plugin.program, 21.0f);

    // The editor's choice, on the event input: the program's values and its number, reported
    // from the block it arrives in and saved with the state.
    plugin.set ("cutoff", 1234.0f);
    plugin.run (64);
    plugin.events.programChoice (10, 9);
    plugin.run (64);
    EXPECT_EQ (plugin.program, 9.0f);
    // The cutoff port still holds its old value (the editor's write of the program's value
    // may come a block later): it does not undo the program; a port moved afterwards does.
    for (int b = 0; b < 3; ++b)
        plugin.run (64);
    for (int i = 0; i < tav::numParams; ++i)
    {
        EXPECT_EQ (pluginOf (plugin).value (i), programValue (9, i)) << tav::paramTable()[i].id;
        EXPECT_EQ (pluginOf (plugin).engine.settings[i], programValue (9, i)) << tav::paramTable()[i].id;
    }
    plugin.set ("cutoff", 2000.0f);
    plugin.run (64);
    EXPECT_EQ (pluginOf (plugin).value (tav::paramIndex ("cutoff")), 2000.0f);

    StateStore saved;
    ASSERT_EQ (save (plugin, saved), LV2_STATE_SUCCESS);
    Instance second (48000.0, 256);
    second.activate();
    const auto key = plugin.features->urids.id (tav::lv2::stateStringUri);
    StateStore moved;
    moved.items[second.features->urids.id (tav::lv2::stateStringUri)] = { saved.items[key].data, second.features->urids.id (LV2_ATOM__String) };
    ASSERT_EQ (restore (second, moved), LV2_STATE_SUCCESS);
    second.run (64);
    EXPECT_EQ (second.program, 9.0f) << "a restored state's program is reported";

    // Messages that choose nothing leave the program and the sound as they are.
    const auto otherProperty = plugin.features->urids.id (tav::lv2::stateStringUri);
    struct Case
    {
        const char* what;
        std::int32_t program;
        LV2_URID property;
        bool asFloat;
    };
    const Case cases[] {
        { "a program past the bank", 32, 0, false },
        { "a negative program", -1, 0, false },
        { "another property", 3, otherProperty, false },
        { "a float value", 3, 0, true },
    };
    plugin.set ("reso", 0.5f);
    plugin.run (64);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        plugin.events.programChoice (0, c.program, c.property, c.asFloat);
        plugin.run (64);
        EXPECT_EQ (plugin.program, 9.0f);
        EXPECT_EQ (pluginOf (plugin).program(), 9);
        EXPECT_EQ (pluginOf (plugin).value (tav::paramIndex ("reso")), 0.5f);
    }
}
} // namespace

// The controller map in the plug-in: the editor's learn and forget arrive as patch:Sets on the
// event input; a learned controller drives the sound and the saved value while the port keeps
// the host's; the map travels in the state; nothing of it allocates in run().
TEST (Lv2Plugin, ALearnedControllerDrivesTheSoundAndTravelsInTheState)
{
    Instance plugin (48000.0, 256);
    plugin.activate();
    auto& p = pluginOf (plugin);
    const int reso = tav::paramIndex ("reso");
    const auto learn = plugin.features->urids.id (tav::lv2::learnControllerUri);
    const auto forget = plugin.features->urids.id (tav::lv2::forgetControllerUri);

    StateStore withoutMap;
    ASSERT_EQ (save (plugin, withoutMap), LV2_STATE_SUCCESS);

    plugin.set ("reso", 0.3f);
    plugin.events.programChoice (0, reso, learn);
    plugin.events.midi (10, 0xb0, 1, 100); // the wheel is never learned
    plugin.events.midi (20, 0xb3, 22, 127);
    plugin.run (256);
    EXPECT_EQ (p.instrument.controllers.controllerFor (reso), 22);
    EXPECT_EQ (p.engine.settings[reso], 1.0f);
    EXPECT_EQ (p.value (reso), 1.0f);

    // The port still holds the host's value, and while it stays there the controller's holds.
    plugin.run (256);
    EXPECT_EQ (p.engine.settings[reso], 1.0f);

    StateStore withMap;
    ASSERT_EQ (save (plugin, withMap), LV2_STATE_SUCCESS);
    const auto key = plugin.features->urids.id (tav::lv2::stateStringUri);
    std::vector<std::uint8_t> block;
    ASSERT_TRUE (tav::lv2::fromBlockText (withMap.items[key].data.data(), withMap.items[key].data.size(), 1 << 20, block));
    const std::string text (block.begin(), block.end());
    EXPECT_NE (text.find ("<CONTROLLERS><CC number=\"22\" param=\"reso\"/></CONTROLLERS>"), std::string::npos) << text;

    Instance second (48000.0, 256);
    second.activate();
    StateStore moved;
    moved.items[second.features->urids.id (tav::lv2::stateStringUri)] = { withMap.items[key].data, second.features->urids.id (LV2_ATOM__String) };
    ASSERT_EQ (restore (second, moved), LV2_STATE_SUCCESS);
    second.run (64);
    EXPECT_EQ (pluginOf (second).instrument.controllers.controllerFor (reso), 22);
    EXPECT_EQ (pluginOf (second).value (reso), 1.0f);
    second.events.midi (0, 0xb0, 22, 0);
    second.run (64);
    EXPECT_EQ (pluginOf (second).engine.settings[reso], 0.0f);

    // Moving the port takes over again; forgetting leaves the controller without effect, and
    // the state is written as it was without a map.
    plugin.set ("reso", 0.5f);
    plugin.events.programChoice (0, reso, forget);
    plugin.events.midi (10, 0xb0, 22, 127);
    plugin.run (256);
    EXPECT_EQ (p.engine.settings[reso], 0.5f);
    EXPECT_TRUE (p.instrument.controllers.empty());
    plugin.set ("reso", tav::paramTable()[reso].defaultValue);
    plugin.run (64);
    StateStore forgotten;
    ASSERT_EQ (save (plugin, forgotten), LV2_STATE_SUCCESS);
    EXPECT_EQ (forgotten.items[key].data, withoutMap.items[key].data);

    // Learning and moving controllers allocate nothing.
    const long before = allocationCount();
    for (int b = 0; b < 100; ++b)
    {
        plugin.events.programChoice (0, b % tav::numParams, learn);
        plugin.events.midi (10, 0xb0, (std::uint8_t) (b % 100 + 2), (std::uint8_t) b);
        plugin.events.midi (20, 0xb0, (std::uint8_t) (b % 100 + 2 + 32), 5);
        if (b % 7 == 0)
            plugin.events.programChoice (30, b % tav::numParams, forget);
        plugin.run (256);
    }
    EXPECT_EQ (allocationCount() - before, 0);
}

namespace
{
// The patch:Sets the plug-in wrote on its notify output in one run: (property, number) for
// whole numbers, and (property, value) for the floats in `floats` when it is given.
std::vector<std::pair<std::uint32_t, std::int32_t>> notifications (const std::vector<std::uint64_t>& buffer, tavlv2::UridMap& urids,
    std::vector<std::pair<std::uint32_t, float>>* floats = nullptr)
{
    std::vector<std::pair<std::uint32_t, std::int32_t>> out;
    const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*> (buffer.data());
    LV2_ATOM_SEQUENCE_FOREACH (sequence, ev)
    {
        const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&ev->body);
        EXPECT_EQ (object->body.otype, urids.id (LV2_PATCH__Set));
        const LV2_Atom_URID* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get (object, urids.id (LV2_PATCH__property), &property, urids.id (LV2_PATCH__value), &value, 0);
        if (property == nullptr || value == nullptr)
            continue;
        if (value->type == urids.id (LV2_ATOM__Int))
            out.emplace_back (property->body, reinterpret_cast<const LV2_Atom_Int*> (value)->body);
        else if (value->type == urids.id (LV2_ATOM__Float) && floats != nullptr)
            floats->emplace_back (property->body, reinterpret_cast<const LV2_Atom_Float*> (value)->body);
    }
    return out;
}
} // namespace

// The editor learns the map from the notify output: what changes, as it changes, and the whole
// map when it asks; a small buffer spreads it over several runs.
TEST (Lv2Plugin, TheNotifyOutputTellsTheEditorTheControllerMap)
{
    Instance plugin (48000.0, 64);
    plugin.activate();
    auto& urids = plugin.features->urids;
    const auto learn = urids.id (tav::lv2::learnControllerUri);
    const auto mapProperty = urids.id (tav::lv2::controllerMapUri);
    const int reso = tav::paramIndex ("reso"), cutoff = tav::paramIndex ("cutoff");

    std::vector<std::uint64_t> notify (512);
    auto run = [&] (std::uint32_t capacity)
    {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (notify.data());
        sequence->atom = { capacity, 0 };
        plugin.descriptor->connect_port (plugin.handle, tav::lv2::notifyPort, notify.data());
        plugin.run (64);
        return notifications (notify, urids);
    };
    using Sent = std::vector<std::pair<std::uint32_t, std::int32_t>>;

    EXPECT_EQ (run (4096), Sent {});

    plugin.events.programChoice (0, reso, learn);
    EXPECT_EQ (run (4096), (Sent { { learn, reso } }));
    plugin.events.midi (0, 0xb0, 21, 64);
    EXPECT_EQ (run (4096), (Sent { { mapProperty, 21 * 256 + reso + 1 }, { learn, -1 } }));
    EXPECT_EQ (run (4096), Sent {});

    // The value the controller gave, which the port does not show, once per move.
    const auto resoProperty = urids.id ((std::string (TAVIK_LV2_URI) + "#reso").c_str());
    std::vector<std::pair<std::uint32_t, float>> values;
    plugin.events.midi (0, 0xb0, 21, 127);
    {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (notify.data());
        sequence->atom = { 4096, 0 };
        plugin.run (64);
        EXPECT_EQ (notifications (notify, urids, &values), Sent {});
    }
    EXPECT_EQ (values, (std::vector<std::pair<std::uint32_t, float>> { { resoProperty, 1.0f } }));
    values.clear();
    run (4096);
    notifications (notify, urids, &values);
    EXPECT_TRUE (values.empty());

    // Asked for the whole map, with room for two reports a run.
    pluginOf (plugin).instrument.controllers.bind (7, cutoff);
    plugin.events.patchGet (0);
    const std::uint32_t room = (std::uint32_t) sizeof (LV2_Atom_Sequence_Body) + 2 * 72;
    Sent all;
    for (int k = 0; k < 4; ++k)
    {
        const auto part = run (room);
        EXPECT_LE (part.size(), 2u);
        all.insert (all.end(), part.begin(), part.end());
    }
    EXPECT_EQ (all, (Sent { { mapProperty, -1 }, { mapProperty, 7 * 256 + cutoff + 1 }, { mapProperty, 21 * 256 + reso + 1 }, { learn, -1 } }));
}
