// Builds without the eight-lane kernel (processors other than x86-64): the engine keeps
// to the four-lane path.
#include "engine/WideKernel.h"

namespace tav::wide
{

bool available() noexcept { return false; }

void setConstants (Constants&, const Settings&, float, float, float, const Envelope&) noexcept {}

int renderRun (VoiceLanes&, const Constants&, const SpanValues&, bool, int from, int, bool, float*, int&) noexcept
{
    return from;
}

int renderGroupRun (VoiceLanes&, int, const VoiceConstants<dsp::Float4>&, const SpanValues&, bool, int from, int,
    bool, float*, int&) noexcept
{
    return from;
}

int renderLoneVoice (VoiceLanes&, int, const VoiceConstants<dsp::Float4>&, const EnvelopeLanes<float>&,
    const SpanValues&, bool, int from, int, float*, int&) noexcept
{
    return from;
}

} // namespace tav::wide
