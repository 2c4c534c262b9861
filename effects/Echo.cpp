#include "effects/Echo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace stonefield::echo
{

namespace
{
constexpr float twoPi = 6.2831853f;
constexpr float wowHz = 0.55f;
constexpr float flutterHz = 6.3f;
constexpr float wowSeconds = 0.00018f;            // wow depth, 0.18 ms
constexpr float flutterSeconds = 0.1f * 0.00018f; // flutter depth, a tenth of it

inline std::uint32_t bitsOf (float x) noexcept
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof (b));
    return b;
}

bool allPositiveZero (const float* x, int n) noexcept
{
    std::uint32_t acc = 0;
    for (int i = 0; i < n; ++i)
        acc |= bitsOf (x[i]);
    return acc == 0;
}
} // namespace

void Engine::prepare (double rate)
{
    sampleRate = (float) rate;
    delaySmooth = -1.0f;
    feedbackSmooth = -1.0f;
    mixSmooth = -1.0f;
    widthSmooth = -1.0f;
    enableSmooth = 1.0f;
    const int length = (int) (2.7 * rate) + 4;
    lineL.reset (length);
    lineR.reset (length);
    lowpass[0] = lowpass[1] = 0.0f;
    highpass[0] = highpass[1] = 0.0f;
    asleep = true;
    gridPos = 0;
    gridPeak = 0.0f;
    quietSamples = 0;
}

float Engine::satAnalog (float x)
{
    return std::tanh (1.15f * x) / 1.15f;
}

void Engine::run (float* left, float* right, int numSamples, const Params& params)
{
    if (lineL.buffer.empty() || lineR.buffer.empty())
        return; // not prepared: nothing to read from

    const float sr = sampleRate;

    // Targets, clamped here so that no setting can reach outside the lines.
    // (Written so that a value that is not a number falls to the safe end.)
    const float seconds = ! (params.timeMs >= 5.0f) ? 0.005f : std::min (2500.0f, params.timeMs) * 0.001f;
    const float delayTarget = seconds * sr;
    const float feedbackTarget = ! (params.feedback > 0.0f) ? 0.0f : std::min (1.1f, params.feedback);
    const float mixTarget = ! (params.mix > 0.0f) ? 0.0f : std::min (1.0f, params.mix);
    const float widthTarget = ! (params.width > -1.5f) ? -1.5f : std::min (1.5f, params.width);
    const float enableTarget = params.enabled ? 1.0f : 0.0f;

    if (delaySmooth < 0.0f)
        delaySmooth = delayTarget;
    if (feedbackSmooth < 0.0f)
    {
        feedbackSmooth = feedbackTarget;
        mixSmooth = mixTarget;
        widthSmooth = widthTarget;
        enableSmooth = enableTarget;
    }

    const float aT = 1.0f - std::exp (-1.0f / (0.12f * sr));
    const float aP = 1.0f - std::exp (-1.0f / (0.02f * sr));
    const float aL = 1.0f - std::exp (-twoPi * std::min (0.45f * sr, 2141.5566f) / sr);
    const float aH = 1.0f - std::exp (-twoPi * 90.0f / sr);
    const float wowInc = wowHz / sr;
    const float flutterInc = flutterHz / sr;
    const float wowDepth = wowSeconds * sr;
    const float flutterDepth = flutterSeconds * sr;

    const int lengthL = (int) lineL.buffer.size();
    const int lengthR = (int) lineR.buffer.size();

    if (numSamples <= 0)
        return;

    if (! (allPositiveZero (left, numSamples) && allPositiveZero (right, numSamples)))
        asleep = false;

    if (asleep && skipWhenIdle)
    {
        // Lines, filters and input are all +0: every tap, every write and every output
        // of the full loop would be +0 too. Only the oscillators and the smoothers move.
        for (int j = 0; j < numSamples; ++j)
        {
            wowPhase += wowInc;
            if (wowPhase >= 1.0f)
                wowPhase -= 1.0f;
            flutterPhase += flutterInc;
            if (flutterPhase >= 1.0f)
                flutterPhase -= 1.0f;
            delaySmooth += (delayTarget - delaySmooth) * aT;
            feedbackSmooth += (feedbackTarget - feedbackSmooth) * aP;
            mixSmooth += (mixTarget - mixSmooth) * aP;
            widthSmooth += (widthTarget - widthSmooth) * aP;
            enableSmooth += (enableTarget - enableSmooth) * aP;
        }
        lineL.writePos = (std::uint32_t) (((std::int64_t) lineL.writePos + numSamples) % lengthL);
        lineR.writePos = (std::uint32_t) (((std::int64_t) lineR.writePos + numSamples) % lengthR);
        const int steps = (gridPos + numSamples) / quietGrid;
        gridPos = (gridPos + numSamples) % quietGrid;
        quietSamples += (std::int64_t) steps * quietGrid;
        std::fill (left, left + numSamples, 0.0f);
        std::fill (right, right + numSamples, 0.0f);
        skippedSamples += numSamples;
        return;
    }

    const float maxDistL = (float) (lengthL - 4);
    const float maxDistR = (float) (lengthR - 4);
    const std::int64_t longest = std::max (lengthL, lengthR);

    for (int j = 0; j < numSamples;)
    {
        const int stepStart = j;
        const int stepEnd = std::min (numSamples, j + quietGrid - gridPos);
        float peak = gridPeak;

        for (; j < stepEnd; ++j)
        {
            const float inL = left[j];
            const float inR = right[j];

            wowPhase += wowInc;
            if (wowPhase >= 1.0f)
                wowPhase -= 1.0f;
            flutterPhase += flutterInc;
            if (flutterPhase >= 1.0f)
                flutterPhase -= 1.0f;
            const float w = std::sin (twoPi * wowPhase);
            const float fl = std::sin (twoPi * flutterPhase);

            delaySmooth += (delayTarget - delaySmooth) * aT;
            feedbackSmooth += (feedbackTarget - feedbackSmooth) * aP;
            mixSmooth += (mixTarget - mixSmooth) * aP;
            widthSmooth += (widthTarget - widthSmooth) * aP;
            enableSmooth += (enableTarget - enableSmooth) * aP;

            const float m = w * wowDepth + fl * flutterDepth;
            const float d = delaySmooth;
            const float width = widthSmooth;
            const float dL = d + m;
            const float dR = d + width * (0.012f * d + 0.003f * sr) + (1.0f - 1.4f * std::min (1.0f, width)) * m;

            float distL = dL + 2.0f;
            distL = distL < 1.0f ? 1.0f : std::min (distL, maxDistL);
            float distR = dR + 2.0f;
            distR = distR < 1.0f ? 1.0f : std::min (distR, maxDistR);
            const float tapL = tav::readCubic (lineL, (float) lineL.writePos - distL);
            const float tapR = tav::readCubic (lineR, (float) lineR.writePos - distR);

            // Each repeat is band-limited to about 90 Hz .. 2.1 kHz and saturated before it
            // goes round again; the first echo (the tap itself) is heard unfiltered.
            lowpass[0] += (tapL - lowpass[0]) * aL;
            lowpass[1] += (tapR - lowpass[1]) * aL;
            highpass[0] += (lowpass[0] - highpass[0]) * aH;
            highpass[1] += (lowpass[1] - highpass[1]) * aH;
            const float fbL = satAnalog ((lowpass[0] - highpass[0]) * feedbackSmooth);
            const float fbR = satAnalog ((lowpass[1] - highpass[1]) * feedbackSmooth);

            const float writeL = enableSmooth * inL + fbL;
            const float writeR = enableSmooth * inR + fbR;
            lineL.write (writeL);
            lineR.write (writeR);
            peak = std::max ({ peak, std::abs (writeL), std::abs (writeR), std::abs (lowpass[0]),
                               std::abs (lowpass[1]), std::abs (highpass[0]), std::abs (highpass[1]) });

            const float mid = 0.5f * (tapL + tapR);
            const float side = 0.5f * (tapL - tapR) * width;
            const float wet = std::min (1.0f, 2.0f * mixSmooth);
            const float dry = 1.0f + enableSmooth * (std::min (1.0f, 2.0f * (1.0f - mixSmooth)) - 1.0f);
            left[j] = dry * inL + wet * (mid + side);
            right[j] = dry * inR + wet * (mid - side);
        }

        gridPeak = peak;
        gridPos += stepEnd - stepStart;
        if (gridPos == quietGrid)
        {
            gridPos = 0;
            gridPeak = 0.0f;
            quietSamples = peak < quietLevel ? quietSamples + quietGrid : 0;
            if (! asleep && quietSamples >= longest)
            {
                // Everything has stayed below -200 dB for a whole line length.
                std::fill (lineL.buffer.begin(), lineL.buffer.end(), 0.0f);
                std::fill (lineR.buffer.begin(), lineR.buffer.end(), 0.0f);
                lowpass[0] = lowpass[1] = highpass[0] = highpass[1] = 0.0f;
                asleep = true;
            }
        }
    }
}

} // namespace stonefield::echo
