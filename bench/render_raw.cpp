// Renders every factory preset through a fixed phrase with the engine alone and prints
// one 64-bit hash of the raw output per render, so that two builds can be compared bit
// for bit (bench/bit-identity.sh):
//   tavik_render_raw [DIR]   also writes each render to DIR/NN-<rate>.raw (float32 L R)
// The phrase plays chords, legato lines, the pedal, the wheels and the arpeggiator in
// blocks of changing length at 44.1, 48 and 96 kHz, so every path of the engine runs.
#include "dsp/Lanes.h"
#include "engine/Engine.h"
#include "plugin/ParamTable.h"
#include "presets/Presets.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct Hash
{
    std::uint64_t h = 1469598103934665603ull; // 64-bit FNV-1a

    void add (const void* data, std::size_t n)
    {
        const auto* p = static_cast<const unsigned char*> (data);
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    }
};

void applyPreset (tav::Engine& e, const tav::Preset& preset)
{
    for (int i = 0; i < tav::numParams; ++i)
        e.settings[i] = tav::paramTable()[i].defaultValue;
    for (const auto& [id, value] : preset.params)
        e.settings[tav::paramIndex (id)] = value;
}

// One render: the events of the phrase land at the start of the block that reaches them.
std::vector<float> render (const tav::Preset& preset, double rate, bool arpeggiated)
{
    tav::Engine e;
    applyPreset (e, preset);
    if (arpeggiated)
    {
        e.settings[tav::paramIndex ("arp")] = 3.0f;
        e.settings[tav::paramIndex ("arprate")] = 4.0f;
        e.settings[tav::paramIndex ("arprange")] = 1.0f;
    }
    constexpr int maxBlock = 512;
    e.prepare (rate, maxBlock);
    e.bpm = 128.0f;

    const int total = (int) (rate * 9.0);
    std::vector<float> out ((size_t) total * 2);
    std::vector<float> l (maxBlock), r (maxBlock);
    const int blocks[] = { 256, 1, 512, 37, 128, 7, 300, 64 };
    int done = 0, blockIndex = 0;
    auto at = [rate] (double seconds)
    { return (int) (seconds * rate); };
    auto crossed = [&] (double seconds, int n)
    { return at (seconds) >= done && at (seconds) < done + n; };

    while (done < total)
    {
        const int n = std::min (blocks[blockIndex++ % 8], total - done);
        if (crossed (0.0, n))
            for (int note : { 48, 55, 60, 64 })
                e.noteOn (note, 0.9f);
        if (crossed (0.8, n))
            e.pitchWheel = 0.5f;
        if (crossed (1.2, n))
            for (int note : { 48, 55, 60, 64 })
                e.noteOff (note);
        if (crossed (1.3, n))
        {
            e.pitchWheel = 0.0f;
            e.modWheel = 1.0f;
            e.setSustain (true);
            for (int note : { 36, 43, 67, 71, 74, 79, 84, 88, 91, 95 }) // more keys than voices
                e.noteOn (note, 0.4f);
        }
        if (crossed (2.0, n))
            for (int note : { 36, 43, 67, 71, 74, 79, 84, 88, 91, 95 })
                e.noteOff (note);
        if (crossed (3.0, n))
        {
            e.setSustain (false);
            e.modWheel = 0.0f;
        }
        if (crossed (3.5, n))
            e.noteOn (57, 1.0f);
        if (crossed (3.8, n))
            e.noteOn (69, 0.2f); // legato: glide where the preset has it
        if (crossed (4.1, n))
        {
            e.noteOff (57);
            e.noteOff (69);
        }
        if (crossed (4.5, n))
        {
            e.settings[tav::paramIndex ("cutoff")] *= 0.5f;
            e.settings[tav::paramIndex ("reso")] = 0.9f;
            e.noteOn (40, 0.7f);
        }
        if (crossed (5.0, n))
        {
            e.settings[tav::paramIndex ("volume")] -= 9.0f; // the output gain glides
            e.settings[tav::paramIndex ("chorus")] = 3.0f;
        }
        if (crossed (6.0, n))
            e.allNotesOff (false);

        e.process (l.data(), r.data(), n);
        for (int j = 0; j < n; ++j)
        {
            out[(size_t) (done + j) * 2] = l[(size_t) j];
            out[(size_t) (done + j) * 2 + 1] = r[(size_t) j];
        }
        done += n;
    }
    return out;
}
} // namespace

int main (int argc, char** argv)
{
    // The processor renders with denormals flushed to zero; so does this.
    tav::dsp::ScopedFlushDenormals flush;
    const char* dir = argc > 1 ? argv[1] : nullptr;
    const auto& all = tav::presets();
    for (size_t p = 0; p < all.size(); ++p)
        for (const double rate : { 44100.0, 48000.0, 96000.0 })
            for (const bool arp : { false, true })
            {
                if (arp && rate != 48000.0)
                    continue;
                const auto out = render (all[p], rate, arp);
                Hash h;
                h.add (out.data(), out.size() * sizeof (float));
                std::printf ("%02zu %6.0f %s %016" PRIx64 "  %s\n", p, rate, arp ? "arp" : "key", h.h, all[p].name);
                if (dir != nullptr)
                {
                    const std::string path = std::string (dir) + "/" + (p < 10 ? "0" : "") + std::to_string (p) + "-"
                                             + std::to_string ((int) rate) + (arp ? "-arp" : "") + ".raw";
                    if (FILE* f = std::fopen (path.c_str(), "wb"))
                    {
                        std::fwrite (out.data(), sizeof (float), out.size(), f);
                        std::fclose (f);
                    }
                }
            }
    return 0;
}
