/*
 * Keeps the fixed parameter table and turns a continuous row's plain value into its display text.
 * Lookup by id scans the rows in order. formatValue chooses its rule by the row's unit and builds
 * on two helpers: one writes locale-free fixed-point text, and the other rounds half to even and
 * then writes no decimals.
 */
#include "plugin/ParamTable.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tav
{

namespace
{
// clang-format off: one row per line, in columns
constexpr ParamInfo table[numParams] = {
    { "lrate", "Rate", "LFO", 0.1f, 20.0f, 2.5f, 2.0f, nullptr, "Hz", "LFO speed (triangle)." },
    { "ldelay", "Delay", "LFO", 0.0f, 3.0f, 0.0f, 0.8f, nullptr, "s", "The LFO fades in this long after each note." },
    { "range", "Range", "OSC", 0.0f, 2.0f, 1.0f, 0.0f, "16'|8'|4'", "", "Octave: 16 foot (low), 8 foot (normal), 4 foot (high)." },
    { "olfo", "LFO", "OSC", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "Vibrato: the LFO moves the pitch." },
    { "pwm", "PWM", "OSC", 0.0f, 1.0f, 0.4f, 0.0f, nullptr, "%", "Pulse width: fixed width (MAN), or how far the LFO or envelope sweeps it." },
    { "pwmsrc", "PW by", "OSC", 0.0f, 2.0f, 0.0f, 0.0f, "LFO|MAN|ENV", "", "What moves the pulse width: the LFO, nothing (manual), or the envelope." },
    { "pulse", "Pulse", "OSC", 0.0f, 1.0f, 1.0f, 0.0f, "OFF|ON", "", "Pulse wave on or off." },
    { "saw", "Saw", "OSC", 0.0f, 1.0f, 1.0f, 0.0f, "OFF|ON", "", "Sawtooth wave on or off." },
    { "sub", "Sub", "OSC", 0.0f, 1.0f, 0.3f, 0.0f, nullptr, "%", "Square wave one octave down: weight and warmth." },
    { "noise", "Noise", "OSC", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "White noise: breath, wind, snare-like hits." },
    { "hpf", "HPF", "FILTER", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "High-pass: thins out the low end. 0 = off." },
    { "cutoff", "Freq", "FILTER", 20.0f, 20000.0f, 2500.0f, 1000.0f, nullptr, "Hz", "Low-pass cutoff: where the sound gets darker." },
    { "reso", "Res", "FILTER", 0.0f, 1.0f, 0.2f, 0.0f, nullptr, "%", "Resonance: a peak at the cutoff; whistles near the top." },
    { "envpol", "Env", "FILTER", 0.0f, 1.0f, 0.0f, 0.0f, "+|-", "", "Envelope opens the filter (+) or closes it (-)." },
    { "fenv", "Env amt", "FILTER", 0.0f, 1.0f, 0.35f, 0.0f, nullptr, "%", "How far the envelope moves the cutoff." },
    { "flfo", "LFO", "FILTER", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "LFO sweep of the cutoff." },
    { "fkey", "Key", "FILTER", 0.0f, 1.0f, 0.5f, 0.0f, nullptr, "%", "Cutoff follows the keyboard: high notes brighter." },
    { "ea", "A", "ENV", 0.001f, 10.0f, 0.005f, 0.4f, nullptr, "s", "Attack." },
    { "ed", "D", "ENV", 0.001f, 10.0f, 0.5f, 0.6f, nullptr, "s", "Decay." },
    { "es", "S", "ENV", 0.0f, 1.0f, 0.7f, 0.0f, nullptr, "%", "Sustain level." },
    { "er", "R", "ENV", 0.001f, 10.0f, 0.4f, 0.6f, nullptr, "s", "Release." },
    { "vca", "Amp", "AMP", 0.0f, 1.0f, 0.0f, 0.0f, "ENV|GATE", "", "Volume follows the envelope, or is simply on while a key is held (organ-like)." },
    { "vel", "Velocity", "AMP", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "Harder playing is louder and brighter. 0 = every note the same." },
    { "chorus", "Chorus", "AMP", 0.0f, 3.0f, 1.0f, 0.0f, "OFF|I|II|I+II", "", "Bucket-brigade stereo chorus: I gentle, II deeper, I+II fast shimmer." },
    { "volume", "Volume", "AMP", -30.0f, 12.0f, -6.0f, 0.0f, nullptr, "dB", "Output level." },
    { "arp", "Arp", "ARP", 0.0f, 3.0f, 0.0f, 0.0f, "OFF|UP|DOWN|UP-DN", "", "Arpeggiator: plays held notes one by one at the tempo." },
    { "arprange", "Range", "ARP", 0.0f, 2.0f, 0.0f, 0.0f, "1|2|3", "", "Octaves the pattern climbs." },
    { "arprate", "Rate", "ARP", 0.0f, 5.0f, 3.0f, 0.0f, "1/4|1/8|1/8T|1/16|1/16T|1/32", "", "Step length at the song tempo." },
    { "arphold", "Hold", "ARP", 0.0f, 1.0f, 0.0f, 0.0f, "OFF|ON", "", "Keeps the pattern running after you let go." },
    { "bend", "Bend", "PLAY", 0.0f, 12.0f, 2.0f, 0.0f, nullptr, "st", "Pitch-bend range in semitones." },
    { "bendvcf", "Bend>Freq", "PLAY", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "The bender also moves the filter." },
    { "glide", "Glide", "PLAY", 0.0f, 1.0f, 0.0f, 0.2f, nullptr, "s", "Portamento between notes." },
    { "drift", "Age", "PLAY", 0.0f, 1.0f, 0.25f, 0.0f, nullptr, "%", "Slow pitch wander per voice, like a well-loved old instrument." },
    { "dmix", "Echo", "EXTRA", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "Analog-style echo level. 0 = off." },
    { "dsync", "Time", "EXTRA", 0.0f, 6.0f, 4.0f, 0.0f, "1/4|1/4D|1/8|1/8D|1/8T|1/16|1/2", "", "Echo time at the song tempo." },
    { "dfb", "Repeats", "EXTRA", 0.0f, 1.0f, 0.35f, 0.0f, nullptr, "%", "How many repeats." },
    { "rmix", "Room", "EXTRA", 0.0f, 1.0f, 0.0f, 0.0f, nullptr, "%", "Reverb level. 0 = off." },
    { "rdecay", "Size", "EXTRA", 0.2f, 10.0f, 2.0f, 2.0f, nullptr, "s", "Reverb length." },
};
// clang-format on

// Fixed-point text with exactly this many decimals. The process locale never enters: a host
// that switched to a decimal comma must still read "2.50 kHz", and parse it back.
std::string fixed (double v, int decimals)
{
    // Sixty-four characters is ample for the ranges in the table with two decimals.
    char buf[64];
    const auto result = std::to_chars (buf, buf + sizeof (buf), v, std::chars_format::fixed, decimals);
    // When the text does not fit, to_chars reports an error and the result is empty rather than
    // truncated.
    return result.ec == std::errc() ? std::string (buf, result.ptr) : std::string();
}

// Round half to even, as the value texts require (0.125 -> "12 %"). Adding zero turns a
// negative zero into zero, so -0.3 reads "0", never "-0".
std::string rounded (float v)
{
    // The cast to double happens before the zero is added, so the double overload of to_chars
    // writes the whole number with no decimals.
    return fixed ((double) std::nearbyint (v) + 0.0, 0);
}
} // namespace

const ParamInfo* paramTable()
{
    return table;
}

int paramIndex (const char* id)
{
    // A null id is refused here because strcmp on null is undefined.
    if (id == nullptr)
        return -1;

    // The ids in the table are distinct, so the first match is the only one.
    for (int i = 0; i < numParams; ++i)
        if (std::strcmp (table[i].id, id) == 0)
            return i;

    return -1;
}

std::string formatValue (const ParamInfo& row, float value)
{
    // A null unit is treated as empty, so it falls through to the two-decimal rule.
    const std::string unit = row.unit != nullptr ? row.unit : "";

    // Percent rows hold 0 to 1, so 0.35 reads "35 %".
    if (unit == "%")
        return rounded (value * 100.0f) + " %";

    if (unit == "s")
        return value < 1.0f ? rounded (value * 1000.0f) + " ms" : fixed (value, 2) + " s";

    if (unit == "Hz")
    {
        // For example, 2500 reads "2.50 kHz", 2.5 reads "2.50 Hz" and 440 reads "440 Hz".
        if (value >= 1000.0f)
            return fixed (value / 1000.0f, 2) + " kHz";
        if (value < 10.0f)
            return fixed (value, 2) + " Hz";
        return rounded (value) + " Hz";
    }

    if (unit == "dB")
        return (value > 0.0f ? "+" : "") + fixed (value, 1) + " dB";

    if (unit == "st")
        return (value > 0.0f ? "+" : "") + rounded (value) + " st";

    // Any other unit, including the empty one, gets two decimals with no suffix.
    return fixed (value, 2);
}

} // namespace tav
