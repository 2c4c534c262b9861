// The WAV a render writes: its length, its size, whether it may be written, and its writer.
#include "RenderTool.h"
#include "Text.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace tav::render
{
namespace
{
// The WAV writer switches to RF64 once its data reaches 4 GB; just below that, the RIFF size
// field (data plus this much of header) would wrap.
constexpr std::int64_t riffOverhead = 96;
// Both the RIFF size field and the data size field are 32 bits wide, so 2^32 bytes is the first
// size they cannot hold.
constexpr std::int64_t fourGigabytes = std::int64_t (1) << 32;
constexpr std::int64_t wavHeaderBytes = 128; // at most, in either form
} // namespace

// Every format other than s24 and s16, f32 included, takes 32 bits.
int bitsOf (SampleFormat format)
{
    if (format == SampleFormat::s24)
        return 24;
    if (format == SampleFormat::s16)
        return 16;
    return 32;
}

double renderSeconds (const Score& score, const Options& options)
{
    return score.lastEventSeconds + options.tailSeconds;
}

std::int64_t renderFrames (const Score& score, const Options& options)
{
    // The frame count is the last event's sample plus the tail rounded to whole frames. For
    // example, a 2.5 s tail at 48000 Hz adds 120000 frames.
    return score.lastEventSample + (std::int64_t) std::llround (options.tailSeconds * options.sampleRate);
}

std::int64_t wavDataBytes (std::int64_t frames, const Options& options)
{
    // For example, 48000 frames of 2-channel s24 give 48000 × 2 × 3 = 288000 bytes.
    return frames * options.channels * (bitsOf (options.format) / 8);
}

std::int64_t wavFileBytes (std::int64_t frames, const Options& options)
{
    const std::int64_t data = wavDataBytes (frames, options);
    // An odd data size is followed by one pad byte. The header is counted at its upper bound.
    return wavHeaderBytes + data + (data & 1);
}

Error checkRenderSize (const std::string& inputName, const Score& score, const Options& options,
    std::int64_t freeBytes, const std::string& outputFolder)
{
    const double seconds = renderSeconds (score, options);
    if (options.maxLengthSeconds > 0.0 && seconds > options.maxLengthSeconds)
        return quoted (inputName) + " renders " + formatDuration (seconds) + " of audio (" + formatNumber (seconds)
               + " s with the tail), more than the limit of " + formatNumber (options.maxLengthSeconds)
               + " s; raise it with --max-length SECONDS (0 for no limit)";

    const std::int64_t frames = renderFrames (score, options);
    // The product is formed in double, so a huge frame count cannot overflow before the
    // comparison.
    if ((double) frames * options.oversample >= maxSamples)
        return quoted (inputName) + " renders " + formatDuration (seconds) + " of audio, too long to render";

    const std::int64_t bytes = wavFileBytes (frames, options);
    // A negative freeBytes skips the disk-space check.
    if (freeBytes >= 0 && bytes > freeBytes)
        return "the output needs " + formatBytes (bytes) + " for " + formatDuration (seconds) + " of audio, but "
               + quoted (outputFolder) + " has " + formatBytes (freeBytes) + " free";

    const std::int64_t data = wavDataBytes (frames, options);
    const std::int64_t riffSize = data + (data & 1) + riffOverhead;
    // Data below 4 GB keeps the RIFF form, whose 32-bit size field would wrap once the
    // even-rounded size reaches 2^32.
    if (data < fourGigabytes && riffSize + (riffSize & 1) >= fourGigabytes)
        return "a WAV file of " + std::to_string (data) + " bytes of audio is too close to 4 GB for its size field; "
               + "lengthen or shorten --tail by a few milliseconds";
    return {};
}

namespace
{
void putLe (std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back ((std::uint8_t) ((value >> (8 * i)) & 0xff));
}

void putTag (std::vector<std::uint8_t>& out, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((std::uint8_t) tag[i]);
}

// A sample as a 32-bit integer: full scale and beyond held at the ends, the rest rounded to
// the nearest step (a half to the even one).
std::int32_t toInt32 (float sample)
{
    const double s = sample;
    if (s <= -1.0)
        return INT_MIN;
    if (s >= 1.0)
        return INT_MAX;
    return (std::int32_t) std::nearbyint ((double) INT_MAX * s);
}
} // namespace

std::vector<std::uint8_t> wavHeader (std::int64_t frames, const Options& options)
{
    const int bits = bitsOf (options.format);
    const auto bytesPerFrame = (std::uint64_t) (options.channels * bits / 8);
    const auto data = bytesPerFrame * (std::uint64_t) frames;
    // RF64 is chosen exactly when the data no longer fits a 32-bit size.
    const bool rf64 = data >= (std::uint64_t (1) << 32);

    // The RIFF size counts the larger format chunk and the ds64 chunk in either form: the header
    // keeps their room whether it is RIFF or RF64.
    auto riffSize = 4 + 8 + 40 + 8 + data + (data & 1) + 8 + 28;
    // The RIFF size is rounded up to even, matching the rounding in checkRenderSize.
    riffSize += riffSize & 1;

    std::vector<std::uint8_t> out;
    putTag (out, rf64 ? "RF64" : "RIFF");
    // RF64 writes all ones here; the real sizes go in the ds64 chunk.
    putLe (out, rf64 ? 0xffffffffu : riffSize & 0xffffffffu, 4);
    putTag (out, "WAVE");
    if (rf64)
    {
        putTag (out, "ds64");
        // The 28-byte ds64 body holds the 8-byte RIFF size, the 8-byte data size, a zero sample
        // count and a zero table length.
        putLe (out, 28, 4);
        putLe (out, riffSize, 8);
        putLe (out, data, 8);
        putLe (out, 0, 8);
        putLe (out, 0, 4);
    }
    else
    {
        // The 60-byte JUNK chunk plus the 24-byte plain fmt chunk equal the 36-byte ds64 chunk
        // plus the 48-byte extensible fmt chunk. This keeps the header at 104 bytes in both forms,
        // which the write offsets rely on.
        putTag (out, "JUNK");
        putLe (out, 52, 4);
        for (int i = 0; i < 52; ++i)
            out.push_back (0);
    }

    putTag (out, "fmt ");
    putLe (out, rf64 ? 40 : 16, 4);
    putLe (out, rf64 ? 0xfffe : (bits < 32 ? 1 : 3), 2); // extensible; else PCM or IEEE float
    putLe (out, (std::uint64_t) options.channels, 2);
    putLe (out, (std::uint64_t) options.sampleRate, 4);
    // The byte rate is bytes per frame times the sample rate, for example 6 × 48000 = 288000 for
    // stereo s24.
    putLe (out, (std::uint64_t) ((double) bytesPerFrame * options.sampleRate), 4);
    putLe (out, bytesPerFrame, 2);
    putLe (out, (std::uint64_t) bits, 2);
    if (rf64)
    {
        // The 22 extension bytes are the valid bits (2), the channel mask (4) and the 16-byte
        // subformat GUID.
        putLe (out, 22, 2);
        putLe (out, (std::uint64_t) bits, 2);
        putLe (out, 0, 4); // no channel mask: one or two channels read as mono or stereo
        const std::uint8_t guidTail[] = { 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        // The GUID begins with the same format tag as the plain form, in 4 bytes. It then holds 0
        // and 0x10 in 2 bytes each, followed by the 8 fixed bytes.
        putLe (out, bits < 32 ? 1 : 3, 4);
        putLe (out, 0, 2);
        putLe (out, 0x10, 2);
        for (const auto b : guidTail)
            out.push_back (b);
    }

    putTag (out, "data");
    putLe (out, rf64 ? 0xffffffffu : data & 0xffffffffu, 4);
    return out;
}

//==============================================================================
WavWriter::WavWriter (const Options& o, Sink s)
    : options (o)
    , sink (std::move (s))
{
    // The header written now has zero frames and only reserves room. finish rewrites it at offset
    // 0 with the real count.
    const auto header = wavHeader (0, options);
    failed = ! sink (0, header.data(), header.size());
}

bool WavWriter::write (const float* const* channels, int numFrames)
{
    if (failed)
        return false;
    // A block with zero or fewer frames succeeds without calling the sink.
    if (numFrames <= 0)
        return true;

    const int bytesPerSample = bitsOf (options.format) / 8;
    const int numChannels = options.channels;
    // Samples are interleaved frame by frame, with all channels of one frame together.
    scratch.resize ((size_t) numFrames * (size_t) numChannels * (size_t) bytesPerSample);
    auto* out = scratch.data();
    for (int i = 0; i < numFrames; ++i)
        for (int c = 0; c < numChannels; ++c)
        {
            const float sample = channels[c][i];
            if (options.format == SampleFormat::f32)
            {
                std::uint32_t bits;
                // The float's bits are copied, then written low byte first, as WAV's little-endian
                // order needs.
                std::memcpy (&bits, &sample, 4);
                for (int b = 0; b < 4; ++b)
                    *out++ = (std::uint8_t) (bits >> (8 * b));
                continue;
            }
            // The top bytes of the 32-bit integer.
            const auto v = (std::uint32_t) toInt32 (sample);
            // For s16, b runs from 2 to 3, so only the upper two bytes of the rounded 32-bit value
            // are written, low one first.
            for (int b = 4 - bytesPerSample; b < 4; ++b)
                *out++ = (std::uint8_t) (v >> (8 * b));
        }

    const std::int64_t headerBytes = (std::int64_t) wavHeader (0, options).size();
    // The write offset is the fixed header size plus the bytes of all earlier blocks, which frames
    // still counts without this block.
    if (! sink (headerBytes + wavDataBytes (frames, options), scratch.data(), scratch.size()))
    {
        failed = true;
        return false;
    }
    // Frames advance only after a successful sink, so a failed block is not counted.
    frames += numFrames;
    return true;
}

bool WavWriter::finish()
{
    if (failed)
        return false;
    const auto header = wavHeader (frames, options);
    const std::int64_t data = wavDataBytes (frames, options);
    const std::uint8_t pad = 0;
    // Odd data gets its pad byte right after the audio, before the header is rewritten.
    if ((data & 1) != 0 && ! sink ((std::int64_t) header.size() + data, &pad, 1))
        failed = true;
    // Rewriting the header last lets it carry the true sizes. Once failed is set, every later
    // write and finish returns false.
    if (! failed && ! sink (0, header.data(), header.size()))
        failed = true;
    return ! failed;
}

} // namespace tav::render
