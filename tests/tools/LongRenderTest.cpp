#include "RenderTestUtils.h"

#include <algorithm>
#include <vector>

// A render beyond 4 GB comes out as RF64 with its true size, not as a WAV whose sizes wrapped.
TEST (LongRenders, AWavBeyondFourGigabytesIsWrittenAsRf64)
{
    tav::render::Options options;
    options.format = tav::render::SampleFormat::s16;
    options.channels = 2;
    // Keeps the first bytes written (the header) and only counts the rest.
    constexpr size_t kept = 256;
    juce::MemoryBlock header (kept, true);
    juce::int64 size = 0;
    tav::render::WavWriter writer (options, [&] (std::int64_t position, const void* data, size_t n)
        {
            for (size_t i = 0; i < n && position + (juce::int64) i < (juce::int64) kept; ++i)
                static_cast<char*> (header.getData())[position + (juce::int64) i] = static_cast<const char*> (data)[i];
            size = std::max (size, position + (juce::int64) n);
            return true; });

    // Just past 4 GB of 16-bit stereo, written in big blocks.
    constexpr int block = 1 << 20;
    const juce::int64 frames = ((juce::int64) 1 << 30) + 12345;
    std::vector<float> samples ((size_t) block, 0.25f);
    const float* channels[] = { samples.data(), samples.data() };
    for (juce::int64 done = 0; done < frames; done += block)
        ASSERT_TRUE (writer.write (channels, (int) std::min<juce::int64> (block, frames - done)));
    ASSERT_TRUE (writer.finish());

    EXPECT_EQ (juce::String (static_cast<const char*> (header.getData()), 4), "RF64");
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::MemoryInputStream (header, true), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, frames);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (size - frames * 4, 104) << "the header, and nothing lost";
}

// The same, tested on the size check: a file whose data lies just under 4 GB would still be
// written as RIFF, with a RIFF size field that no longer fits, so it is refused.
TEST (LongRenders, SizesThatWouldWrapAreRefused)
{
    tav::render::Options options;
    options.format = tav::render::SampleFormat::s16;
    options.channels = 2;
    options.tailSeconds = 0.0;
    options.maxLengthSeconds = 0.0;
    tav::render::Score score;
    auto check = [&] (juce::int64 frames)
    {
        score.lastEventSample = frames;
        return tav::render::checkRenderSize ("x.mid", score, options, -1, "/out");
    };
    const juce::int64 fourGb = (juce::int64) 1 << 32;
    EXPECT_EQ (check (fourGb / 4 - 25), ""); // the RIFF size just fits
    EXPECT_NE (check (fourGb / 4 - 24), ""); // from here it would wrap
    EXPECT_NE (check (fourGb / 4 - 1).find ("4 GB"), std::string::npos);
    EXPECT_EQ (check (fourGb / 4), ""); // RF64
    EXPECT_EQ (check (fourGb), "");
}
