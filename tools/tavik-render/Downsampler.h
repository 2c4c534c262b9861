#pragma once

#include "RenderTool.h"

#include <memory>
#include <string>

namespace tav::render
{
// Brings audio rendered at a whole multiple of the output rate down to the output rate, as a
// stream: blocks of any size go in, and what the filter has ready comes out, aligned in time
// with the input (the filter's own delay is taken out).
//
// The filter is libsoxr's at its "very high quality" setting, linear phase: flat to 91 % of
// the output's Nyquist frequency (21.9 kHz at 48 kHz) and some 170 dB down from the Nyquist
// frequency on, so what the processor puts above the output band cannot fold back into it.
// libsoxr was chosen over libsamplerate because its best setting reaches far deeper (libsamplerate's
// best sinc stops at about 97 dB, close to the residue the quality mode exists to remove),
// because it takes its delay out itself, and because it is several times faster at that
// quality, which matters for renders eight times the output rate.
class Downsampler
{
public:
    Downsampler (int factor, int channels, double outputRate);
    ~Downsampler();

    Downsampler (const Downsampler&) = delete;
    Downsampler& operator= (const Downsampler&) = delete;

    // Empty when the resampler was created.
    std::string error() const { return errorText; }

    // Takes a block at the high rate; out receives the output samples ready so far (possibly none).
    void process (const AudioBlock& in, AudioBlock& out);

    // After the last block: out receives the rest of the output.
    void finish (AudioBlock& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::string errorText;
};
} // namespace tav::render
