// The engine against a plain scalar model of the same instrument (ReferenceSynth.h): the
// same note sequences through both, requiring the same voice, arpeggiator and driver state
// and the same output within what the engine's polynomial exp2 and ladder gain explain.
//
// The exp2 error (below 4e-6 relative) makes the oscillator phases drift apart slowly, and
// at a waveform edge a tiny phase difference is a large sample difference. So after each
// call the model's oscillator phases are set to the engine's, once the two have been
// checked to agree; every other state runs free in both.

#include "EngineTestUtils.h"
#include "ReferenceSynth.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace tavtest;

namespace
{
// Failures recorded so far in the running test, so each scenario stops at its own first one.
int failuresSoFar()
{
    // Counts every failed part of the current test instead of asking whether the test has failed.
    // A caller can then take the count before a step and compare it after, which still works once
    // an earlier scenario in the same test has failed.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        n += result->GetTestPartResult (i).failed() ? 1 : 0;
    return n;
}

// Kinds of scripted event. apply sends each input kind to the engine and the model in the same
// way, so any later difference comes from rendering, not from input.
enum class Ev
{
    on,
    off,
    pedal,
    allOff,
    wheel,
    mod,
    set,
    tempo,
    emptyCall,
    expectNoVoice // a check, not an input: no voice of the engine is sounding here
};

// One scripted event: at is the sample position where it takes effect; a holds a note number or a
// 0/1 flag, b a velocity or value, and id the setting name, used only by Ev::set.
struct Event
{
    int at;
    Ev kind;
    int a = 0;
    float b = 0.0f;
    const char* id = nullptr;
};

// A named run. Its settings are laid over the base settings in run, and its events must be in
// order of at (join sorts them). length is in samples and block is the longest call; calls are
// also cut at each event, so their lengths vary.
struct Scenario
{
    const char* name;
    std::vector<std::pair<const char*, float>> settings;
    std::vector<Event> events;
    int length = 24000;
    double rate = 48000.0;
    int block = 97;
};

// Builders for events. Fields a builder leaves out keep their defaults, so pedal (1000, true) is {
// 1000, Ev::pedal, 1, 0.0f, nullptr }.
Event on (int at, int note, float vel = 0.8f) { return { at, Ev::on, note, vel }; }
Event off (int at, int note) { return { at, Ev::off, note }; }
Event pedal (int at, bool down) { return { at, Ev::pedal, down ? 1 : 0 }; }
Event allOff (int at, bool hard) { return { at, Ev::allOff, hard ? 1 : 0 }; }
Event wheel (int at, float v) { return { at, Ev::wheel, 0, v }; }
Event mod (int at, float v) { return { at, Ev::mod, 0, v }; }
Event set (int at, const char* id, float v) { return { at, Ev::set, 0, v, id }; }
Event tempo (int at, float v) { return { at, Ev::tempo, 0, v }; }
Event emptyCall (int at) { return { at, Ev::emptyCall }; }
Event expectNoVoice (int at) { return { at, Ev::expectNoVoice }; }

// Largest differences seen in one run. runAll keeps the largest of these over all scenarios of a
// mode and prints them.
struct Figures
{
    double worstOut = 0.0;   // largest output difference
    double worstPhase = 0.0; // largest oscillator phase difference before resync, cycles
    double worstLevel = 0.0; // largest envelope level difference
    double worstPitch = 0.0; // largest gliding pitch difference, semitones
    double peakOut = 0.0;    // largest output magnitude
};

void apply (tav::Engine& e, RefSynth& r, const Event& ev)
{
    // Each event goes to the engine and the model back to back, so both see it before the same
    // sample.
    switch (ev.kind)
    {
        case Ev::on:
            e.noteOn (ev.a, ev.b);
            r.noteOn (ev.a, ev.b);
            break;
        case Ev::off:
            e.noteOff (ev.a);
            r.noteOff (ev.a);
            break;
        case Ev::pedal:
            e.setSustain (ev.a != 0);
            r.setSustain (ev.a != 0);
            break;
        case Ev::allOff:
            e.allNotesOff (ev.a != 0);
            r.allNotesOff (ev.a != 0);
            break;
        case Ev::wheel:
            e.pitchWheel = ev.b;
            r.pitchWheel = ev.b;
            break;
        case Ev::mod:
            e.modWheel = ev.b;
            r.modWheel = ev.b;
            break;
        case Ev::set:
            // The engine takes the setting through setParam, and the model by writing its own copy
            // of the settings at the index paramIndex gives for that name, so both read the same
            // value from the next call on.
            setParam (e, ev.id, ev.b);
            r.s[tav::paramIndex (ev.id)] = ev.b;
            break;
        case Ev::tempo:
            e.bpm = ev.b;
            r.bpm = ev.b;
            break;
        // A zero-length call on both sides. The model then only refreshes its envelope
        // coefficients and decays its peak by 0.9, and peak and state are compared after the next
        // call.
        case Ev::emptyCall:
        {
            float l = 0.0f, rr = 0.0f;
            e.process (&l, &rr, 0);
            r.process (&l, &rr, 0);
            break;
        }
        case Ev::expectNoVoice:
            // Checks the engine only; the model's voice flags are compared with the engine's in
            // compareState after the next call.
            EXPECT_EQ (activeVoices (e), 0) << "at sample " << ev.at;
            break;
    }
}

// Compares everything after one call; returns false at the first mismatch so a scenario
// reports one failure, not thousands.
bool compareState (tav::Engine& e, RefSynth& r, Figures& f, int pos)
{
    // Taken first so the final return can tell whether any check in this call failed, even when
    // earlier calls already failed.
    const int failuresBefore = failuresSoFar();
    const std::string where = " at sample " + std::to_string (pos);
    // Voices are compared slot by slot over the model's eight voices, so both sides must pick the
    // same slot for each note, not only the same set of notes.
    for (int i = 0; i < 8; ++i)
    {
        const tav::Voice& a = e.voices[i];
        RefSynth::Voice& b = r.voices[i];
        const std::string vw = " voice " + std::to_string (i) + where;
        bool ok = true;
        // Exact fields come first: a different flag, note, start stamp, stage or generator state
        // means allocation or the envelope has gone a different way. Every looser comparison after
        // that would only add noise, so the function stops here.
        ok &= a.active == b.active && a.gate == b.gate && a.sustained == b.sustained;
        ok &= a.note == b.note && a.startStamp == b.startStamp;
        ok &= (int) a.env.stage == b.stage;
        ok &= a.rng == b.rng && a.driftCountdown == b.driftCountdown;
        EXPECT_TRUE (ok) << "flags, note, stage or generator differ:" << vw << " active " << a.active << "/"
                         << b.active << " stage " << (int) a.env.stage << "/" << b.stage << " note " << a.note << "/"
                         << b.note << " rng " << a.rng << "/" << b.rng;
        if (! ok)
            return false;

        // Floating state is checked within small tolerances: envelope and gate level to 2e-6,
        // gliding pitch to 2e-5 semitones, fade and drift to 1e-6.
        EXPECT_NEAR (a.env.level, b.level, 2e-6) << vw;
        EXPECT_NEAR (a.gateLevel, b.gateLevel, 2e-6) << vw;
        EXPECT_NEAR (a.pitch, b.pitch, 2e-5) << vw;
        EXPECT_NEAR (a.lfoFade, b.lfoFade, 1e-6) << vw;
        EXPECT_NEAR (a.driftValue, b.driftValue, 1e-6) << vw;
        EXPECT_NEAR (a.driftTarget, b.driftTarget, 1e-6) << vw;
        EXPECT_EQ (a.subSign, b.subSign) << vw;
        f.worstLevel = std::max (f.worstLevel, (double) std::abs (a.env.level - b.level));
        f.worstPitch = std::max (f.worstPitch, (double) std::abs (a.pitch - b.pitch));

        // Phase distance is taken around the cycle: phases 0.9999 and 0.0001 give 0.9998, and the
        // min with 1 - 0.9998 gives 0.0002.
        double dp = std::abs ((double) a.phase - (double) b.phase);
        dp = std::min (dp, 1.0 - dp);
        f.worstPhase = std::max (f.worstPhase, dp);
        EXPECT_LT (dp, 2e-4) << "oscillator phase" << vw;
        // Stops before the resync when the phases are too far apart or any check above failed,
        // since copying the engine's phase would hide the cause.
        if (dp >= 2e-4 || failuresSoFar() != failuresBefore)
            return false;
        // The model takes the engine's phase, and its sub sign too. The sign flips on each wrap,
        // so it would be out of step whenever the two sides wrapped on different samples.
        b.phase = a.phase;
        b.subSign = a.subSign;
    }

    // Shared state: note memory, arpeggiator position and counter, held list, pedal, the parameter
    // smoothers, the LFO and chorus phases and the chorus write position.
    EXPECT_EQ (e.lastNote, r.lastNote) << where;
    EXPECT_EQ (e.keysDown, r.keysDown) << where;
    EXPECT_EQ (e.arpNote, r.arpNote) << where;
    EXPECT_EQ (e.arpPos, r.arpPos) << where;
    EXPECT_EQ (e.arpCounter, r.arpCounter) << where;
    EXPECT_EQ (e.held, r.held) << where;
    EXPECT_EQ (e.sustainDown, r.sustainDown) << where;
    EXPECT_NEAR (e.smoothLogCutoff, r.sCut, 1e-6) << where;
    EXPECT_NEAR (e.smoothReso, r.sReso, 1e-7) << where;
    EXPECT_NEAR (e.smoothGain, r.sGain, 1e-7) << where;
    EXPECT_NEAR (e.smoothBend, r.sBend, 1e-6) << where;
    EXPECT_NEAR (e.smoothHpf, r.sHpf, 1e-7) << where;
    EXPECT_NEAR (e.smoothPwm, r.sPwm, 1e-7) << where;
    EXPECT_NEAR (e.lfoPhase, r.lfoPhase, 1e-6) << where;
    EXPECT_NEAR (e.chorusPhase, r.chorusPhase, 1e-6) << where;
    EXPECT_EQ (e.chorusLine.writePos, r.chorusWrite) << where;
    // True only when this call added no failure; run uses this to stop the scenario.
    return failuresSoFar() == failuresBefore;
}

// How a scenario is run: the model's arithmetic, and the length of each call.
struct Mode
{
    const char* name;
    // engineMath is copied into the model, and outTolerance bounds each output sample difference
    // as well as the peak difference.
    bool engineMath;
    bool samplePerCall; // one sample per call, so the phases are aligned before every sample
    double outTolerance;
};

// The scenario is taken by value, so samplePerCall can shorten block for this run without touching
// the caller's list.
Figures run (Scenario sc, const Mode& mode)
{
    if (mode.samplePerCall)
        sc.block = 1;
    const double outTolerance = mode.outTolerance;
    auto e = makeEngine (sc.rate, sc.block);
    // Echo and reverb mixes are zeroed because the model leaves them out. Chorus, drift and volume
    // start at 0 (0 dB gives unit gain), and scenarios turn them on through their own settings,
    // which are set afterwards.
    const std::pair<const char*, float> base[] = { { "dmix", 0.0f }, { "rmix", 0.0f }, { "chorus", 0.0f },
        { "drift", 0.0f }, { "volume", 0.0f } };
    for (const auto& [id, v] : base)
        setParam (*e, id, v);
    for (const auto& [id, v] : sc.settings)
        setParam (*e, id, v);

    RefSynth r;
    r.engineMath = mode.engineMath;
    // The model copies the engine's whole settings after both lists are applied; prepare then
    // resets its voices and seeds for the rate and leaves the settings alone.
    r.s = e->settings;
    r.prepare (sc.rate);

    Figures f;
    const int failuresBefore = failuresSoFar();
    // Each buffer holds one call, since len never exceeds block.
    std::vector<float> el ((size_t) sc.block), er ((size_t) sc.block), rl ((size_t) sc.block), rr ((size_t) sc.block);
    size_t next = 0;
    for (int pos = 0; pos < sc.length;)
    {
        // Every event due at or before pos is applied before the call. The previous call was cut
        // at that event, so each one takes effect exactly at its sample, and several events at one
        // sample go in list order.
        while (next < sc.events.size() && sc.events[next].at <= pos)
            apply (*e, r, sc.events[next++]);

        int len = std::min (sc.block, sc.length - pos);
        // The call is cut at the next event: with block 97 and an event at 150, the calls run from
        // 0 to 97 and then from 97 to 150 (53 samples).
        if (next < sc.events.size())
            len = std::min (len, sc.events[next].at - pos);

        e->process (el.data(), er.data(), len);
        r.process (rl.data(), rr.data(), len);

        double worst = 0.0;
        int worstAt = 0;
        for (int j = 0; j < len; ++j)
        {
            // The worse of the two channels is kept, and worstAt keeps the sample to report.
            const double d = std::max (std::abs ((double) el[(size_t) j] - rl[(size_t) j]),
                std::abs ((double) er[(size_t) j] - rr[(size_t) j]));
            if (d > worst)
            {
                worst = d;
                worstAt = j;
            }
            // peakOut looks at the engine's left channel only; runAll uses it to show the scenario
            // made sound.
            f.peakOut = std::max (f.peakOut, (double) std::abs (el[(size_t) j]));
        }
        f.worstOut = std::max (f.worstOut, worst);
        EXPECT_LE (worst, outTolerance) << sc.name << ": output at sample " << pos + worstAt << " engine "
                                        << el[(size_t) worstAt] << " model " << rl[(size_t) worstAt];
        // Both peaks decay by 0.9 each call and take the call's largest output, so equal call
        // lengths keep them comparable.
        EXPECT_NEAR (e->peak, r.peak, outTolerance) << sc.name;
        // Short-circuits: compareState is skipped when the output check already failed, and either
        // way the scenario stops at its first failing call.
        if (failuresSoFar() != failuresBefore || ! compareState (*e, r, f, pos + len))
        {
            ADD_FAILURE() << "scenario " << sc.name << " stopped at sample " << pos + len;
            return f;
        }
        pos += len;
    }
    return f;
}

// The three ways every scenario runs. With the engine's own exp2, ladder gain and
// exponent forms in the model, the phases stay in step and only the order of the
// remaining float arithmetic differs: measured up to 8e-7, over long calls as well as
// single samples. With std::exp2 and std::tan in the model, the phases drift apart by up
// to one float step per sample (the exp2 error tips the rounding of the phase sum, and the
// sub square's edge is one-sided, so a step there moves a sample by up to half the sub
// level), so the model's phases are aligned before every sample; the ladder gain's error
// (4.5e-5 relative) then gives up to 6e-5, and up to 1.3e-3 at full resonance, where the
// filter rings at its own frequency and the error moves that frequency. A wrong constant, stage or order of steps moves the output by
// far more than either.
constexpr Mode modes[] = {
    { "engine math, 97-sample calls", true, false, 5e-6 },
    { "engine math, 1-sample calls", true, true, 5e-6 },
    { "std math, 1-sample calls", false, true, 2e-3 },
};

// Runs every scenario in each mode in turn; SCOPED_TRACE adds the scenario and mode to any failure
// message inside run.
void runAll (const std::vector<Scenario>& scenarios)
{
    for (const auto& mode : modes)
    {
        Figures worst;
        for (const auto& sc : scenarios)
        {
            SCOPED_TRACE (std::string (sc.name) + ", " + mode.name);
            const Figures f = run (sc, mode);
            // Guards against a scenario passing only because both sides were silent.
            EXPECT_GT (f.peakOut, 0.01) << sc.name << " made no sound worth comparing";
            worst.worstOut = std::max (worst.worstOut, f.worstOut);
            worst.worstPhase = std::max (worst.worstPhase, f.worstPhase);
            worst.worstLevel = std::max (worst.worstLevel, f.worstLevel);
            worst.worstPitch = std::max (worst.worstPitch, f.worstPitch);
        }
        // Printed per mode so the margins below each tolerance can be read from the test log.
        std::printf ("%-30s largest differences: output %.1e, phase %.1e, envelope %.1e, pitch %.1e\n", mode.name,
            worst.worstOut, worst.worstPhase, worst.worstLevel, worst.worstPitch);
    }
}

// Note-ons for every note at one sample, all with one velocity.
std::vector<Event> chord (int at, std::initializer_list<int> notes, float vel = 0.8f)
{
    std::vector<Event> ev;
    for (int n : notes)
        ev.push_back (on (at, n, vel));
    return ev;
}

// Concatenates event lists and sorts them by at. stable_sort keeps the given order among events at
// one sample, which matters where a setting changes and a note starts together, as in set (9000,
// "range", 2) before on (9000, 64).
template <typename... Lists>
std::vector<Event> join (Lists... lists)
{
    std::vector<Event> out;
    (out.insert (out.end(), lists.begin(), lists.end()), ...);
    std::stable_sort (out.begin(), out.end(), [] (const Event& a, const Event& b)
        { return a.at < b.at; });
    return out;
}
} // namespace

// Scenario fields are given in order: name, settings, events, then optionally length and rate. The
// drift scenario runs 48000 samples, so the model redraws its drift targets at 0, 19200 and 38400.
TEST (ReferenceModel, OscillatorsAndPitch)
{
    const std::vector<Scenario> scenarios = {
        { "saw alone", { { "pulse", 0 }, { "saw", 1 } }, join (chord (10, { 48, 60, 67 }), std::vector { off (15000, 60) }) },
        { "pulse MAN", { { "pulse", 1 }, { "saw", 0 }, { "pwmsrc", 1 }, { "pwm", 0.7f } }, chord (0, { 57, 64 }) },
        { "pulse width by LFO", { { "pulse", 1 }, { "saw", 0 }, { "pwmsrc", 0 }, { "pwm", 0.9f }, { "lrate", 6 } },
            chord (5, { 50, 62 }) },
        { "pulse width by ENV", { { "pulse", 1 }, { "saw", 0 }, { "pwmsrc", 2 }, { "pwm", 1 }, { "ea", 0.05f }, { "ed", 0.2f }, { "es", 0.3f } },
            join (chord (5, { 55 }), std::vector { off (16000, 55) }) },
        { "noise alone", { { "pulse", 0 }, { "saw", 0 }, { "noise", 1 }, { "cutoff", 3000 } }, chord (0, { 60, 61 }) },
        { "sub alone", { { "pulse", 0 }, { "saw", 0 }, { "sub", 1 } }, chord (7, { 45, 69 }) },
        { "range 16 and 4", { { "range", 0 } }, join (chord (0, { 60 }), std::vector { set (9000, "range", 2), on (9000, 64) }) },
        { "glide", { { "glide", 0.1f } },
            { on (0, 60), on (6000, 72), off (6000, 60), on (12000, 55), set (18000, "glide", 0.0f), on (18000, 80) } },
        { "bend and bend to cutoff", { { "bend", 2.5f }, { "bendvcf", 0.7f }, { "cutoff", 1500 } },
            { on (0, 62), wheel (3000, -1.0f), wheel (9000, 8191.0f / 8192.0f), set (12000, "bend", 7.0f), wheel (18000, 0.25f) } },
        { "vibrato with fade-in", { { "olfo", 0.8f }, { "ldelay", 0.3f }, { "lrate", 5.5f }, { "flfo", 0.4f } },
            { on (0, 60), mod (4000, 0.6f), on (9000, 67), off (15000, 60), on (15050, 64) } },
        { "drift", { { "drift", 1 } }, join (chord (0, { 52, 59, 64, 71 }), std::vector { off (20000, 59) }), 48000 },
    };
    runAll (scenarios);
}

// "at 44.1 kHz" passes length 22050 and rate 44100, so each rate-derived coefficient is checked at
// a second rate; "loud enough to clip" drives the output into softClip.
TEST (ReferenceModel, FiltersEnvelopeAmplifier)
{
    const std::vector<Scenario> scenarios = {
        { "high-pass", { { "hpf", 0.6f } }, join (chord (0, { 40, 52 }), std::vector { set (12000, "hpf", 0.0f), set (18000, "hpf", 1.0f) }) },
        { "resonance high", { { "reso", 1 }, { "cutoff", 700 }, { "fenv", 0.5f }, { "ed", 0.4f }, { "es", 0.2f } },
            join (chord (0, { 36, 48 }), std::vector { set (10000, "cutoff", 3000), off (16000, 36) }) },
        { "envelope closes", { { "envpol", 1 }, { "fenv", 1 }, { "cutoff", 8000 }, { "reso", 0.5f } },
            join (chord (0, { 60 }), std::vector { off (12000, 60) }) },
        { "key follow and velocity", { { "fkey", 1 }, { "vel", 1 }, { "cutoff", 900 } },
            { on (0, 36, 1.0f), on (0, 84, 0.3f), on (5000, 60, 0.5f), off (10000, 84) } },
        { "envelope stages", { { "ea", 0.03f }, { "ed", 0.1f }, { "es", 0.4f }, { "er", 0.15f } },
            { on (0, 60), set (8000, "es", 0.9f), off (14000, 60), on (16000, 60), off (17000, 60), set (18500, "ea", 0.0001f),
                on (19000, 64), off (19010, 64) } },
        { "sustain 0 stays silent", { { "es", 0 }, { "ed", 0.05f } }, { on (0, 60), off (15000, 60) } },
        { "GATE mode", { { "vca", 1 }, { "er", 10 }, { "fenv", 0.5f } },
            { on (0, 60), off (6000, 60), on (9000, 62), off (9020, 62), on (12000, 64), set (18000, "vca", 0.0f) } },
        { "GATE mode, envelope idle", { { "vca", 1 }, { "er", 0.001f } },
            { on (0, 60), off (6000, 60), set (6200, "vca", 0.0f), on (9000, 62), pedal (10000, true), off (11000, 62),
                set (12000, "vca", 1.0f), pedal (15000, false) } },
        { "settings moving", { { "cutoff", 400 } },
            { on (0, 48), set (2000, "cutoff", 12000), set (4000, "reso", 0.8f), set (6000, "sub", 0.7f), set (8000, "noise", 0.4f),
                set (10000, "volume", -12.0f), set (11000, "volume", 6.0f), set (12000, "pwm", 1.0f), set (14000, "ed", 2.0f),
                set (16000, "er", 0.01f), off (20000, 48) } },
        { "loud enough to clip", { { "volume", 12.0f }, { "reso", 0.3f } }, chord (0, { 36, 43, 48, 52, 55, 60, 64, 67 }) },
        { "at 44.1 kHz", { { "hpf", 0.3f }, { "olfo", 0.5f } }, join (chord (0, { 60, 64, 67 }), std::vector { off (9000, 64) }), 22050, 44100.0 },
    };
    runAll (scenarios);
}

// Nine notes 100 samples apart (48 to 72 in steps of 3, velocity 0.5 to 0.9) for eight voices.
// With every voice gated and none released, the ninth note takes the voice with the oldest start
// stamp, the one playing 48.
TEST (ReferenceModel, NotesPedalStealing)
{
    std::vector<Event> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back (on (100 * i, 48 + 3 * i, 0.5f + 0.05f * (float) i));
    // The non-finite scenario sets vel to infinity for one sample (calls are cut at 3000 and
    // 3001). The velocity terms then make the voice sum non-finite, and both sides must have
    // silenced every voice by 3001.
    const std::vector<Scenario> scenarios = {
        { "nine held", { { "er", 0.5f } }, join (nine, std::vector { off (3000, 48), off (6000, 51), off (6000, 54), on (9000, 40), on (9000, 41) }) },
        { "steal quietest released", { { "er", 0.3f }, { "ea", 0.002f } },
            join (chord (0, { 60, 62, 64, 65, 67, 69, 71, 72 }),
                std::vector { off (2000, 62), off (4000, 67), on (6000, 50), on (6000, 51), on (6000, 52) }) },
        { "pedal", { { "er", 0.2f } },
            { on (0, 60), pedal (1000, true), off (2000, 60), on (4000, 64), off (5000, 64), on (7000, 60), pedal (9000, false),
                off (12000, 60), pedal (13000, true), pedal (13000, true), on (14000, 67), off (15000, 67), allOff (18000, false) } },
        { "steal pedal-held oldest", { { "er", 0.3f } },
            join (std::vector { pedal (0, true) }, chord (10, { 60, 62, 64, 65, 67, 69, 71, 72 }),
                std::vector { off (2000, 60), on (4000, 50), off (5000, 62), on (6000, 51), pedal (9000, false), on (12000, 52) }) },
        { "arp switched on and off", { { "arprate", 3 } },
            { on (0, 48), set (3000, "arp", 1.0f), on (4000, 60), on (4000, 64), off (8000, 48), emptyCall (9000),
                set (15000, "arp", 0.0f), on (18000, 55), off (20000, 60), set (21000, "arp", 3.0f), on (22000, 57) } },
        { "non-finite sum silences all", { { "vel", 1 } },
            join (chord (0, { 48, 55, 60 }, 0.5f), std::vector { on (2000, 64), set (3000, "vel", std::numeric_limits<float>::infinity()), set (3001, "vel", 1.0f), expectNoVoice (3001), on (4000, 67) }) },
        { "same note twice", {}, { on (0, 60), on (3000, 60, 0.4f), off (9000, 60), on (12000, 60) } },
        { "all notes off hard", { { "er", 2.0f } }, join (chord (0, { 48, 55, 60 }), std::vector { allOff (8000, true), on (12000, 62) }) },
        { "all notes off soft", { { "er", 0.2f } }, join (chord (0, { 48, 55, 60 }), std::vector { allOff (8000, false), on (20000, 62) }) },
        { "glide across stealing", { { "glide", 0.05f }, { "er", 1.0f } },
            join (chord (0, { 60, 62, 64, 65, 67, 69, 71, 72 }), std::vector { allOff (5000, false), on (5000, 40), on (10000, 90) }) },
    };
    runAll (scenarios);
}

// Lengths up to 70000 samples leave room for many arpeggio steps. "tempo and mode change" moves
// bpm and the mode mid-pattern, where the counter must carry over or restart as the model's
// arpTick does.
TEST (ReferenceModel, Arpeggiator)
{
    const std::vector<Scenario> scenarios = {
        { "UP range 2 at 1/16", { { "arp", 1 }, { "arprange", 1 }, { "arprate", 3 } },
            join (chord (10, { 67, 60, 64 }), std::vector { off (30000, 60), off (30000, 64), off (30000, 67) }), 40000 },
        { "DOWN 1/8T", { { "arp", 2 }, { "arprate", 2 } }, join (chord (0, { 60, 64, 67 }), std::vector { off (25000, 64) }), 40000 },
        { "UP-DN with hold", { { "arp", 3 }, { "arphold", 1 }, { "arprate", 5 }, { "arprange", 2 } },
            { on (0, 60), on (0, 64), on (0, 67), off (2000, 60), off (2000, 64), off (2000, 67), on (12000, 62), off (12100, 62),
                on (20000, 50), on (20010, 53), off (25000, 50) },
            30000 },
        { "tempo and mode change", { { "arp", 1 }, { "arprate", 0 } },
            { on (0, 60), on (0, 72), tempo (30000, 240.0f), set (40000, "arp", 2.0f), tempo (50000, 60.0f), set (60000, "arp", 0.0f) },
            70000 },
        { "arp with pedal and glide", { { "arp", 1 }, { "arprate", 1 }, { "glide", 0.02f } },
            { pedal (0, true), on (0, 48), on (0, 55), pedal (20000, false), off (25000, 48), off (25000, 55) }, 36000 },
    };
    runAll (scenarios);
}

// "chorus I+II" uses 3.9, which the model truncates to mode 3. "silence and back" leaves 79000
// samples with no note, so idle voices and a running chorus line are compared before notes return.
TEST (ReferenceModel, ChorusAndOutput)
{
    const std::vector<Scenario> scenarios = {
        { "chorus I", { { "chorus", 1 } }, join (chord (0, { 48, 60 }), std::vector { off (15000, 48) }) },
        { "chorus II", { { "chorus", 2 } }, chord (0, { 55, 62 }) },
        { "chorus I+II", { { "chorus", 3.9f } }, chord (0, { 50 }) },
        { "chorus switched", { { "chorus", 1 } },
            { on (0, 60), set (5000, "chorus", 0.0f), set (8000, "chorus", 2.0f), set (12000, "chorus", 3.0f), off (14000, 60),
                set (20000, "chorus", 0.9f), on (22000, 64) } },
        { "silence and back", { { "chorus", 1 }, { "er", 0.05f } },
            { on (0, 60), off (1000, 60), set (30000, "cutoff", 900), on (80000, 62), set (90000, "chorus", 0.0f), off (90000, 62), on (110000, 67) },
            120000 },
    };
    runAll (scenarios);
}
