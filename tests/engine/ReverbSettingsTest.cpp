// The room the engine asks of its reverb: every setting of the record it hands over, shown
// by its effect on the engine's output.
#include "EngineTestUtils.h"

#include <gtest/gtest.h>

using namespace tavtest;

namespace
{
constexpr int block = 256;
constexpr int length = 235 * block; // about 1.25 s

// A quiet phrase (at -30 dB the output clip is linear to a few parts in a million) rendered
// in stereo with the room at rmix and decay rdecay.
std::vector<float> renderPhrase (float rmix, float rdecay)
{
    auto e = makeEngine (48000.0, block);
    setParam (*e, "volume", -30.0f);
    setParam (*e, "vel", 1.0f);
    setParam (*e, "dmix", 0.0f);
    setParam (*e, "rmix", rmix);
    setParam (*e, "rdecay", rdecay);
    setParam (*e, "cutoff", 6000.0f);
    setParam (*e, "ea", 0.002f);
    setParam (*e, "er", 0.05f);

    std::vector<float> out (2 * (size_t) length);
    std::vector<float> l (block), r (block);
    for (int done = 0; done < length; done += block)
    {
        if (done == 0)
            e->noteOn (48, 0.3f);
        if (done == 2560)
            e->noteOn (67, 0.2f);
        if (done == 7680)
        {
            e->noteOff (48);
            e->noteOff (67);
        }
        if (done == 12800)
            e->noteOn (84, 0.25f);
        if (done == 14080)
            e->noteOff (84);
        e->process (l.data(), r.data(), block);
        for (int i = 0; i < block; ++i)
        {
            out[2 * (size_t) (done + i)] = l[(size_t) i];
            out[2 * (size_t) (done + i) + 1] = r[(size_t) i];
        }
    }
    return out;
}

// The dry render passed through a reverb of our own, prepared as the engine prepares its own.
std::vector<float> throughRoom (const std::vector<float>& dry, const stonefield::reverb::Params& p)
{
    stonefield::reverb::Engine room;
    room.prepare (48000.0, block);
    std::vector<float> out (dry.size()), l (block), r (block);
    for (int done = 0; done < length; done += block)
    {
        for (int i = 0; i < block; ++i)
        {
            l[(size_t) i] = dry[2 * (size_t) (done + i)];
            r[(size_t) i] = dry[2 * (size_t) (done + i) + 1];
        }
        room.run (l.data(), r.data(), block, p);
        for (int i = 0; i < block; ++i)
        {
            out[2 * (size_t) (done + i)] = l[(size_t) i];
            out[2 * (size_t) (done + i) + 1] = r[(size_t) i];
        }
    }
    return out;
}

// Largest difference relative to the largest sample of a.
double difference (const std::vector<float>& a, const std::vector<float>& b)
{
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        peak = std::max (peak, (double) std::abs (a[i]));
        worst = std::max (worst, (double) std::abs (a[i] - b[i]));
    }
    return worst / peak;
}
} // namespace

// The engine's room: 15 ms of pre-delay, brightness 0.55 (damping at 5.3 kHz), modulation
// depth 0.3, low cut at 120 Hz, width 1.1, half of rmix as the mix, 0 dB, the decay time
// as set. The same phrase without the room, passed through a room with exactly these
// settings, must give the engine's output; a room differing in any one of them must not.
TEST (ReverbSettings, TheEngineAsksForItsRoom)
{
    const float rmix = 0.7f, rdecay = 2.5f;
    const auto wet = renderPhrase (rmix, rdecay);
    const auto dry = renderPhrase (0.0f, rdecay);

    stonefield::reverb::Params room;
    room.mode = 1;
    room.decaySeconds = rdecay;
    room.preDelayMs = 15.0f;
    room.brightness = 0.55f;
    room.modDepth = 0.3f;
    room.lowCutHz = 120.0f;
    room.width = 1.1f;
    room.mix = 0.5f * rmix;
    room.gainDb = 0.0f;
    room.freeze = false;
    room.enabled = true;

    const double tolerance = 1.0e-4;
    ASSERT_GT (difference (wet, dry), 0.05) << "the room should be heard";
    EXPECT_LT (difference (wet, throughRoom (dry, room)), tolerance);

    // Each setting, a little off, is far beyond the tolerance.
    struct Off
    {
        const char* name;
        void (*change) (stonefield::reverb::Params&);
    };
    const Off offs[] = {
        { "decay", [] (stonefield::reverb::Params& p) { p.decaySeconds *= 0.95f; } },
        { "brightness", [] (stonefield::reverb::Params& p) { p.brightness -= 0.05f; } },
        { "modulation depth", [] (stonefield::reverb::Params& p) { p.modDepth -= 0.05f; } },
        { "low cut", [] (stonefield::reverb::Params& p) { p.lowCutHz *= 0.9f; } },
        { "pre-delay", [] (stonefield::reverb::Params& p) { p.preDelayMs += 0.5f; } },
        { "width", [] (stonefield::reverb::Params& p) { p.width -= 0.1f; } },
        { "mix", [] (stonefield::reverb::Params& p) { p.mix *= 0.95f; } },
    };
    for (const auto& off : offs)
    {
        auto p = room;
        off.change (p);
        EXPECT_GT (difference (wet, throughRoom (dry, p)), 10.0 * tolerance) << off.name;
    }
}

// A short room and a long echo: the room's own tail has died and it sleeps long before
// the first repeat arrives, yet each repeat still goes through it, as the note did. With
// the room on, every repeat must come out changed by it about as much as the note itself;
// the note is released early, so that no voice sounds while the repeats come.
TEST (ReverbSettings, TheRoomHearsEveryEchoRepeat)
{
    constexpr double rate = 48000.0;
    constexpr int echoSamples = 2 * 48000; // "1/2" at 60 bpm: two beats of 1 s
    constexpr int total = 5 * echoSamples;
    auto renderEchoes = [] (float rmix)
    {
        auto e = makeEngine (rate, block);
        e->bpm = 60.0f;
        setParam (*e, "volume", -12.0f);
        setParam (*e, "dmix", 0.6f);
        setParam (*e, "dsync", 6.0f);
        setParam (*e, "dfb", 0.6f);
        setParam (*e, "rmix", rmix);
        setParam (*e, "rdecay", 0.2f);
        setParam (*e, "er", 0.05f);
        e->noteOn (57, 1.0f);
        std::vector<float> out ((size_t) total), right (block);
        for (int done = 0; done < total; done += block)
        {
            if (done == 19 * block) // 0.1 s
                e->noteOff (57);
            e->process (out.data() + done, right.data(), block);
        }
        EXPECT_EQ (activeVoices (*e), 0);
        return out;
    };
    const auto wet = renderEchoes (0.6f);
    const auto dry = renderEchoes (0.0f);

    // The room's share of a window: the level of the difference over the level without it.
    auto share = [&] (int from, int to)
    {
        double diff = 0.0, level = 0.0;
        for (int i = from; i < to; ++i)
        {
            diff += ((double) wet[(size_t) i] - dry[(size_t) i]) * ((double) wet[(size_t) i] - dry[(size_t) i]);
            level += (double) dry[(size_t) i] * dry[(size_t) i];
        }
        return level > 0.0 ? std::sqrt (diff / level) : 0.0;
    };
    // The note and each repeat: from its start to half a second after it.
    const int window = 24000;
    const double noteShare = share (0, window);
    ASSERT_GT (noteShare, 0.1) << "the room should be heard on the note";
    for (int k = 1; k <= 4; ++k)
    {
        const double repeatShare = share (k * echoSamples, k * echoSamples + window);
        EXPECT_GT (repeatShare, 0.5 * noteShare) << "repeat " << k << ": the room's share " << repeatShare
                                                 << ", on the note " << noteShare;
    }
}
