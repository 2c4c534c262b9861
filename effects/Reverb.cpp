#include "effects/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace stonefield::reverb
{

namespace
{
constexpr float twoPi = 6.2831853f;
constexpr float allpassGain = 0.68f;
constexpr float diffuserMs[4] = { 3.1f, 4.7f, 7.9f, 11.3f };
constexpr float rightSpread = 1.07f;         // the right chain's allpasses are 7 % longer
constexpr float hadamardScale = 0.35355339f; // 1 / sqrt (8) keeps the matrix lossless
constexpr float tapGain = 0.42f;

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

// Clamps to lo .. hi; a value that is not a number gives lo.
inline float clampSafe (float x, float lo, float hi) noexcept
{
    return x > lo ? (x < hi ? x : hi) : lo;
}

inline float clampDistance (float d, float maxDist) noexcept
{
    return d < 1.0f ? 1.0f : std::min (d, maxDist);
}

inline float allpass (tav::DelayLine& line, float x, float& peak) noexcept
{
    const float v = line.buffer[line.writePos] - allpassGain * x;
    const float w = x + allpassGain * v;
    peak = std::max (peak, std::abs (w));
    line.write (w);
    return v;
}
} // namespace

void Engine::prepare (double rate, int maxBlockSize)
{
    sampleRate = (float) rate;
    const int preLength = (int) (0.27 * rate) + 4;
    preDelay[0].reset (preLength);
    preDelay[1].reset (preLength);
    for (auto& line : lines)
        line.reset ((int) (0.13 * rate) + 4);
    for (int k = 0; k < 8; ++k)
    {
        const float factor = k < 4 ? 1.0f : rightSpread;
        const int length = (int) (factor * diffuserMs[k % 4] * 0.001f * sampleRate);
        diffusers[k].reset (length < 2 ? 1 : length);
    }
    std::fill (std::begin (damping), std::end (damping), 0.0f);
    std::fill (std::begin (lowCut), std::end (lowCut), 0.0f);
    blockCapacity = std::max (64, maxBlockSize);
    firstRun = true;
    asleep = true;
    gridPos = 0;
    gridPeak = 0.0f;
    quietSamples = 0;
}

void Engine::clearTail() noexcept
{
    for (auto* group : { preDelay, lines, diffusers })
        for (int k = 0; k < (group == preDelay ? 2 : 8); ++k)
            std::fill (group[k].buffer.begin(), group[k].buffer.end(), 0.0f);
    std::fill (std::begin (damping), std::end (damping), 0.0f);
    std::fill (std::begin (lowCut), std::end (lowCut), 0.0f);
}

void Engine::lineGains (float decaySeconds, float* gains) noexcept
{
    const float t60 = clampSafe (decaySeconds, 0.2f, 20.0f);
    for (int k = 0; k < numLines; ++k)
        gains[k] = std::pow (10.0f, -3.0f * lineSeconds[k] / t60);
}

float Engine::softLimit (float x) noexcept
{
    const float a = std::abs (x);
    if (a < 1.5f)
        return x;
    const float y = 1.5f + 0.5f * std::tanh (2.0f * (a - 1.5f));
    return x < 0.0f ? -y : y;
}

void Engine::run (float* left, float* right, int numSamples, const Params& params)
{
    if (lines[0].buffer.empty())
        return; // not prepared: nothing to read from

    const float sr = sampleRate;

    float gains[numLines];
    lineGains (params.decaySeconds, gains);

    const float aD = 1.0f - std::exp (-twoPi * clampSafe (1500.0f * std::pow (10.0f, params.brightness), 0.0f, 0.45f * sr) / sr);
    const float aC = 1.0f - std::exp (-twoPi * clampSafe (params.lowCutHz, 20.0f, 600.0f) / sr);
    const float a20 = 1.0f - std::exp (-1.0f / (0.02f * sr));
    const float a100 = 1.0f - std::exp (-1.0f / (0.1f * sr));
    const float modDepth = clampSafe (params.modDepth, -1.0e4f, 1.0e4f) * 0.0009f * sr;

    const float inputTarget = params.enabled ? 1.0f : 0.0f;
    const float gainTarget = std::pow (10.0f, clampSafe (params.gainDb, -36.0f, 12.0f) / 20.0f);
    const float mixTarget = clampSafe (params.mix, 0.0f, 1.0f);
    const float widthTarget = clampSafe (params.width, 0.0f, 1.5f);
    const float enabledTarget = inputTarget;
    const float preDelayTarget = clampSafe (params.preDelayMs, 0.0f, 250.0f) * 0.001f * sr + 1.0f;

    if (firstRun)
    {
        inputGain = inputTarget;
        gainSmooth = gainTarget;
        mixSmooth = mixTarget;
        widthSmooth = widthTarget;
        enabledSmooth = enabledTarget;
        preDelaySmooth = preDelayTarget;
        firstRun = false;
    }

    if (numSamples <= 0)
        return;

    float modInc[numLines], centre[numLines];
    for (int k = 0; k < numLines; ++k)
    {
        modInc[k] = kModHz[k] / sr;
        centre[k] = lineSeconds[k] * sr + 2.0f;
    }

    const int preLength = (int) preDelay[0].buffer.size();
    const int lineLength = (int) lines[0].buffer.size();
    const float maxPre = (float) (preLength - 4);
    const float maxLine = (float) (lineLength - 4);

    if (! (allPositiveZero (left, numSamples) && allPositiveZero (right, numSamples)))
        asleep = false;

    if (asleep && skipWhenIdle)
    {
        // Every line and state is +0 and so is the input: the full loop would write +0
        // everywhere and output +0. Only the modulators and the smoothers move.
        for (int i = 0; i < numSamples; ++i)
        {
            inputGain += (inputTarget - inputGain) * a20;
            preDelaySmooth += (preDelayTarget - preDelaySmooth) * a100;
            for (int k = 0; k < numLines; ++k)
            {
                modPhase[k] += modInc[k];
                if (modPhase[k] >= 1.0f)
                    modPhase[k] -= 1.0f;
            }
            gainSmooth += (gainTarget - gainSmooth) * a20;
            mixSmooth += (mixTarget - mixSmooth) * a20;
            widthSmooth += (widthTarget - widthSmooth) * a20;
            enabledSmooth += (enabledTarget - enabledSmooth) * a20;
        }
        auto advance = [numSamples] (tav::DelayLine& line)
        {
            line.writePos = (std::uint32_t) (((std::int64_t) line.writePos + numSamples) % (std::int64_t) line.buffer.size());
        };
        for (auto& line : preDelay)
            advance (line);
        for (auto& line : lines)
            advance (line);
        for (auto& line : diffusers)
            advance (line);
        const int steps = (gridPos + numSamples) / quietGrid;
        gridPos = (gridPos + numSamples) % quietGrid;
        quietSamples += (std::int64_t) steps * quietGrid;
        std::fill (left, left + numSamples, 0.0f);
        std::fill (right, right + numSamples, 0.0f);
        skippedSamples += numSamples;
        return;
    }

    for (int i = 0; i < numSamples;)
    {
        const int stepStart = i;
        const int stepEnd = std::min (numSamples, i + quietGrid - gridPos);
        float peak = gridPeak;

        for (; i < stepEnd; ++i)
        {
            const float inL = left[i];
            const float inR = right[i];

            inputGain += (inputTarget - inputGain) * a20;
            preDelaySmooth += (preDelayTarget - preDelaySmooth) * a100;

            const float gatedL = inL * inputGain;
            const float gatedR = inR * inputGain;
            peak = std::max ({ peak, std::abs (gatedL), std::abs (gatedR) });
            preDelay[0].write (gatedL);
            preDelay[1].write (gatedR);
            const float pre = clampDistance (preDelaySmooth, maxPre);
            const float pL = tav::readCubic (preDelay[0], (float) preDelay[0].writePos - pre);
            const float pR = tav::readCubic (preDelay[1], (float) preDelay[1].writePos - pre);

            // Two one-pole high-pass stages: 12 dB per octave below the corner.
            lowCut[0] += (pL - lowCut[0]) * aC;
            lowCut[1] += (pR - lowCut[1]) * aC;
            float hL = pL - lowCut[0];
            float hR = pR - lowCut[1];
            lowCut[2] += (hL - lowCut[2]) * aC;
            lowCut[3] += (hR - lowCut[3]) * aC;
            hL -= lowCut[2];
            hR -= lowCut[3];

            float dL = hL, dR = hR;
            for (int s = 0; s < 4; ++s)
            {
                dL = allpass (diffusers[s], dL, peak);
                dR = allpass (diffusers[s + 4], dR, peak);
            }

            float y[numLines], u[numLines];
            for (int k = 0; k < numLines; ++k)
            {
                modPhase[k] += modInc[k];
                if (modPhase[k] >= 1.0f)
                    modPhase[k] -= 1.0f;
                const float distance = clampDistance (centre[k] + modDepth * std::sin (twoPi * modPhase[k]), maxLine);
                y[k] = tav::readCubic (lines[k], (float) lines[k].writePos - distance);
                damping[k] += (y[k] - damping[k]) * aD;
                u[k] = gains[k] * damping[k];
            }

            // The 8-point Hadamard transform as three butterfly stages.
            for (int span = 1; span < numLines; span <<= 1)
                for (int k = 0; k < numLines; k += span << 1)
                    for (int j = k; j < k + span; ++j)
                    {
                        const float a = u[j], b = u[j + span];
                        u[j] = a + b;
                        u[j + span] = a - b;
                    }

            const float e[numLines] = { 0.5f * dL, 0.5f * dR, -0.5f * dL, -0.5f * dR,
                                        0.5f * dL, 0.5f * dR, -0.5f * dL, -0.5f * dR };
            for (int k = 0; k < numLines; ++k)
            {
                const float v = softLimit (hadamardScale * u[k] + e[k]);
                peak = std::max (peak, std::abs (v));
                lines[k].write (v);
            }

            const float oL = tapGain * (y[0] - y[2] + y[4] - y[6]);
            const float oR = tapGain * (y[1] - y[3] + y[5] - y[7]);

            gainSmooth += (gainTarget - gainSmooth) * a20;
            mixSmooth += (mixTarget - mixSmooth) * a20;
            widthSmooth += (widthTarget - widthSmooth) * a20;
            enabledSmooth += (enabledTarget - enabledSmooth) * a20;

            const float mid = 0.5f * (oL + oR);
            const float side = 0.5f * (oL - oR);
            const float wL = mid + widthSmooth * side;
            const float wR = mid - widthSmooth * side;
            const float wet = std::min (1.0f, 2.0f * mixSmooth);
            const float dry = 1.0f + enabledSmooth * (std::min (1.0f, 2.0f * (1.0f - mixSmooth)) - 1.0f);
            left[i] = gainSmooth * (dry * inL + wet * wL);
            right[i] = gainSmooth * (dry * inR + wet * wR);

            for (int k = 0; k < numLines; ++k)
                peak = std::max (peak, std::abs (damping[k]));
            for (float state : lowCut)
                peak = std::max (peak, std::abs (state));
        }

        gridPeak = peak;
        gridPos += stepEnd - stepStart;
        if (gridPos == quietGrid)
        {
            gridPos = 0;
            gridPeak = 0.0f;
            quietSamples = peak < quietLevel ? quietSamples + quietGrid : 0;
            if (! asleep && quietSamples >= preLength)
            {
                // Everything has stayed below -200 dB for the longest line's length.
                clearTail();
                asleep = true;
            }
        }
    }
}

} // namespace stonefield::reverb
