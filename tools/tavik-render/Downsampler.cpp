#include "Downsampler.h"

#include <soxr.h>

#include <vector>

namespace tav::render
{
struct Downsampler::Impl
{
    soxr_t soxr = nullptr;
    int factor = 1, channels = 1;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;

    ~Impl()
    {
        if (soxr != nullptr)
            soxr_delete (soxr);
    }

    // Runs the filter over `count` input frames (none, with null inputs, to drain it) and
    // appends everything it gives to out.
    void run (const float* const* in, size_t count, AudioBlock& out)
    {
        const size_t chunk = count / (size_t) factor + 1024;
        size_t used = 0;
        int produced = 0;
        out.setSize (channels, 0);

        for (;;)
        {
            out.setSize (channels, produced + (int) chunk);
            for (int c = 0; c < channels; ++c)
            {
                outputs[(size_t) c] = out.getWritePointer (c) + produced;
                if (in != nullptr)
                    inputs[(size_t) c] = in[c] + used;
            }

            size_t done = 0, made = 0;
            soxr_process (soxr, in != nullptr ? inputs.data() : nullptr, count - used, &done,
                outputs.data(), chunk, &made);
            used += done;
            produced += (int) made;

            // The filter has given all it can once it neither took input nor filled the space.
            if (used >= count && made < chunk)
                break;
        }
        out.setSize (channels, produced);
    }
};

Downsampler::Downsampler (int factor, int channels, double outputRate)
    : impl (std::make_unique<Impl>())
{
    impl->factor = factor;
    impl->channels = channels;
    impl->inputs.resize ((size_t) channels);
    impl->outputs.resize ((size_t) channels);

    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, SOXR_LINEAR_PHASE);
    const auto runtime = soxr_runtime_spec (1); // one thread: the same result on every machine
    soxr_error_t error = nullptr;
    impl->soxr = soxr_create (outputRate * factor, outputRate, (unsigned) channels, &error, &io, &quality, &runtime);
    if (impl->soxr == nullptr || error != nullptr)
        errorText = std::string ("cannot create the resampler: ") + (error != nullptr ? error : "unknown error");
}

Downsampler::~Downsampler() = default;

void Downsampler::process (const AudioBlock& in, AudioBlock& out)
{
    impl->run (in.getArrayOfReadPointers(), (size_t) in.getNumSamples(), out);
}

void Downsampler::finish (AudioBlock& out)
{
    impl->run (nullptr, 0, out);
}
} // namespace tav::render
