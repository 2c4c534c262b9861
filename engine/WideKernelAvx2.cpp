// The eight-lane voice kernel, built with AVX2 enabled (see engine/WideKernel.h). Only
// the eight-lane forms are used here, so no function this file emits is shared with the
// rest of the engine, which stays on the x86-64 baseline.
// The eight-lane operations come first: the kernel's templates call them by qualified
// name, which sees only what is declared before the templates.
#include "dsp/Lanes8.h"

#include "engine/LoneVoice.h"
#include "engine/VoiceKernel.h"
#include "engine/WideKernel.h"

#include <cstdlib>
#include <new>

namespace tav::wide
{

namespace
{
using Constants8 = VoiceConstants<dsp::Float8>;
static_assert (sizeof (Constants8) <= sizeof (Constants) && alignof (Constants8) <= alignof (Constants));

const Constants8& constantsOf (const Constants& k) noexcept
{
    return *std::launder (reinterpret_cast<const Constants8*> (k.bytes));
}
} // namespace

bool available() noexcept
{
    static const bool yes = []
    {
        const char* off = std::getenv ("TAVIK_NO_AVX2");
        return __builtin_cpu_supports ("avx2") && (off == nullptr || *off == '\0');
    }();
    return yes;
}

void setConstants (Constants& k, const Settings& s, float sampleRate, float modWheel, float pitchWheel,
    const Envelope& env0) noexcept
{
    new (k.bytes) Constants8 (s, sampleRate, modWheel, pitchWheel, env0);
}

[[gnu::flatten]] int renderRun (VoiceLanes& lanes, const Constants& k, const SpanValues& in, bool varying, int from,
    int to, bool allActive, float* outs, int& ended) noexcept
{
    const Constants8& k8 = constantsOf (k);
    return allActive ? tav::renderRun<dsp::Float8, false> (lanes, 0, k8, in, varying, from, to, outs, 8, ended)
                     : tav::renderRun<dsp::Float8, true> (lanes, 0, k8, in, varying, from, to, outs, 8, ended);
}

[[gnu::flatten]] int renderGroupRun (VoiceLanes& lanes, int b, const VoiceConstants<dsp::Float4>& k,
    const SpanValues& in, bool varying, int from, int to, bool allActive, float* outs, int& ended) noexcept
{
    return allActive ? tav::renderRun<dsp::Float4, false> (lanes, b, k, in, varying, from, to, outs, 8, ended)
                     : tav::renderRun<dsp::Float4, true> (lanes, b, k, in, varying, from, to, outs, 8, ended);
}

[[gnu::flatten]] int renderLoneVoice (VoiceLanes& lanes, int l, const VoiceConstants<dsp::Float4>& k,
    const EnvelopeLanes<float>& envelope, const SpanValues& in, bool varying, int from, int to, float* mono,
    int& ended) noexcept
{
    return tav::renderLoneVoice (lanes, l, k, envelope, in, varying, from, to, mono, ended);
}

} // namespace tav::wide
