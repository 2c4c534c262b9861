/*
 * Sizes the chorus line and turns the chorus setting into the per-call constants that chorusStep
 * and chorusBlock use, all in samples.
 */
#include "engine/Chorus.h"

namespace tav
{

void prepareChorus (DelayLine& line, float sampleRate)
{
    // At 44.1 kHz: 1323 + 4 = 1327 samples.
    line.reset ((int) (0.03f * sampleRate) + 4);
}

ChorusSetup chorusSetup (float chorusSetting, float sampleRate, const DelayLine& line) noexcept
{
    ChorusSetup c;
    // From 3 up gives 3; otherwise the value truncates, so 2.7 gives 2 and 0.5 or below turns the
    // chorus off.
    const int mode = (chorusSetting >= 3.0f ? 3 : (int) std::fmax (chorusSetting, -1.0f));
    if (mode <= 0 || line.buffer.empty())
        return c;

    // Rate in Hz and depth in seconds of the three settings.
    float rate = 8.0f, depth = 0.00035f;
    if (mode == 1)
    {
        rate = 0.51f;
        depth = 0.0016f;
    }
    else if (mode == 2)
    {
        rate = 0.83f;
        depth = 0.0022f;
    }

    c.on = true;
    c.phaseStep = rate / sampleRate;
    c.centre = 0.0034f * sampleRate;
    c.swing = depth * sampleRate;
    c.length = (float) line.buffer.size();
    return c;
}

} // namespace tav
