/*
 * Two stateful models, Echo and Reverb, each need prepare (rate) before run, which processes a
 * stereo block in place. Each call clamps the settings into targets and works out its one-pole
 * coefficients once; each sample then glides the smoothed values toward those targets and reads
 * and writes Line ring buffers. A negative smoothed value in Echo, or firstRun in Reverb, marks
 * state that the first run after prepare sets straight to its targets. Only sampleRate and the
 * settings feed the per-call constants, so how a block is split into calls does not change the
 * output while the settings stay fixed.
 */
#pragma once

// Plain scalar models of the echo and the reverb, written for clarity rather than speed:
// one sample at a time in the order the effects define, with std::sin, std::tanh and
// std::exp, their own ring buffers and their own four-point read. They share nothing
// with the effects but the settings records, so a comparison against them checks the
// signal flow, the order of the steps, the vectorised paths, the idle path and the
// polynomial sine and tanh all at once.
//
// The models take the voicing below in physical units (corners in Hz, times in seconds,
// levels in dB) and turn it into coefficients by the filters' definitions. A number
// that was wrong in both places would still agree, so the physics of each is measured on
// the effects themselves: the echo's time, stereo offset, glide, wow and flutter by the
// arrival of echoes, its repeats' band and saturation by their spectrum and slope
// (EchoTest.cpp); the reverb's decay, low cut, damping, modulation, pre-delay, gain and
// mix law by decay rates, responses, arrivals and levels (ReverbTest.cpp).

#include "effects/Echo.h"
#include "effects/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavtest::reference
{

constexpr float twoPi = 6.2831853f;

// A level in dB as a gain.
inline float dbToGain (float db)
{
    // pow (10, 0) is exactly 1, so 0 dB gives a gain of exactly 1; -6 dB gives about 0.501.
    return std::pow (10.0f, db / 20.0f);
}

namespace voicing
{
// The echo.
constexpr float echoGlideSeconds = 0.12f, echoSettingSeconds = 0.02f;
constexpr float repeatLowpassHz = 2141.5566f, repeatHighpassHz = 90.0f;
// Depths in seconds: at 48 kHz the wow swings by 0.00018 * 48000 = 8.64 samples and the flutter by
// 0.864.
constexpr float wowHz = 0.55f, wowSeconds = 0.00018f, flutterHz = 6.3f, flutterSeconds = 0.000018f;
constexpr float saturationScale = 1.15f;
// The right side's extra delay: at 500 ms (24000 samples at 48 kHz) and width 1 it is 0.012 *
// 24000 + 0.003 * 48000 = 432 samples.
constexpr float rightOffsetOfTime = 0.012f, rightOffsetSeconds = 0.003f, rightWowSlope = 1.4f;
// The reverb.
constexpr float reverbSettingSeconds = 0.02f, preDelayGlideSeconds = 0.1f;
constexpr float dampingBaseHz = 1500.0f, maxCornerOfRate = 0.45f;
constexpr float modulationUnitSeconds = 0.0009f;
constexpr float allpassGain = 0.68f, tapGain = 0.42f, inputFeed = 0.5f;
constexpr float limitKnee = 1.5f, limitRange = 0.5f, limitBend = 2.0f;
} // namespace voicing

// A fixed-length ring buffer: write stores at writePos and then advances, so writePos always holds
// the oldest sample, and reading at writePos - d reaches d samples back.
struct Line
{
    std::vector<float> buffer;
    std::uint32_t writePos = 0;

    // The length must be at least 1, or write takes a modulo by zero; the diffusers' lengths are
    // clamped to 1 for this reason.
    void reset (int length)
    {
        buffer.assign ((size_t) length, 0.0f);
        writePos = 0;
    }

    void write (float x)
    {
        buffer[writePos] = x;
        writePos = (writePos + 1) % (std::uint32_t) buffer.size();
    }

    // Wraps an index in either direction: -1 with n = 10 gives ((-1 % 10) + 10) % 10 = 9.
    float at (long long index) const
    {
        const long long n = (long long) buffer.size();
        return buffer[(size_t) (((index % n) + n) % n)];
    }

    // Catmull-Rom through the samples at i - 1 .. i + 2, i = floor (p), f = p - i.
    float read (float p) const
    {
        // floor also rounds negative positions down, so p = -2.25 gives i = -3 and f = 0.75; f is
        // always in [0, 1), and f = 0 returns y1 exactly.
        const float whole = std::floor (p);
        const float f = p - whole;
        const long long i = (long long) whole;
        const float y0 = at (i - 1), y1 = at (i), y2 = at (i + 1), y3 = at (i + 2);
        const float c1 = 0.5f * (y2 - y0);
        const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
        return y1 + f * (c1 + f * (c2 + f * c3));
    }
};

// The step of a one-pole glide whose gap to the target shrinks by 1/e over `seconds`: 0.02 s at 48
// kHz gives 1 - exp (-1 / 960), about 0.00104.
inline float smoothingCoef (float seconds, float sr)
{
    return 1.0f - std::exp (-1.0f / (seconds * sr));
}

inline float cornerCoef (float hz, float sr)
{
    return 1.0f - std::exp (-twoPi * hz / sr);
}

// Wraps at most once, so the phase stays in [0, 1) only while inc is below 1; 0.9 + 0.2 gives
// about 0.1.
inline float stepPhase (float phase, float inc)
{
    phase += inc;
    return phase >= 1.0f ? phase - 1.0f : phase;
}

struct Echo
{
    float sampleRate = 48000.0f;
    // -1 marks a value not yet set; run replaces it with the first target instead of gliding to
    // it.
    float delaySmooth = -1.0f, wowPhase = 0.0f, flutterPhase = 0.25f;
    float feedbackSmooth = -1.0f, mixSmooth = -1.0f, widthSmooth = -1.0f, enableSmooth = 1.0f;
    Line lineL, lineR;
    float lowpass[2] = {}, highpass[2] = {};

    void prepare (double rate)
    {
        sampleRate = (float) rate;
        delaySmooth = feedbackSmooth = mixSmooth = widthSmooth = -1.0f;
        enableSmooth = 1.0f;
        // 2.7 s holds the 2.5 s longest time plus the right-side offset and the modulation; the 4
        // extra samples leave room for the read clamp below.
        lineL.reset ((int) (2.7 * rate) + 4);
        lineR.reset ((int) (2.7 * rate) + 4);
        lowpass[0] = lowpass[1] = highpass[0] = highpass[1] = 0.0f;
    }

    // Slope 1 at zero and bounded at about plus or minus 1 / 1.15 = 0.87, which keeps the feedback
    // finite even at 1.1.
    static float satAnalog (float x) { return std::tanh (voicing::saturationScale * x) / voicing::saturationScale; }

    void run (float* left, float* right, int numSamples, const stonefield::echo::Params& p)
    {
        const float sr = sampleRate;
        // Times below 5 ms become 5 ms, and times above 2500 ms become 2500 ms; 500 ms at 48 kHz
        // gives T = 24000 samples.
        const float t = p.timeMs < 5.0f ? 0.005f : std::min (p.timeMs, 2500.0f) * 0.001f;
        const float T = t * sr;
        const float feedbackTarget = p.feedback < 0.0f ? 0.0f : std::min (p.feedback, 1.1f);
        const float mixTarget = p.mix < 0.0f ? 0.0f : std::min (p.mix, 1.0f);
        // Only capped above: a negative width passes through and, by scaling the side signal,
        // swaps the sides.
        const float widthTarget = std::min (p.width, 1.5f);
        const float enableTarget = p.enabled ? 1.0f : 0.0f;
        // The delay and the other settings are tested on their own sentinels, since each group is
        // set on its own first use.
        if (delaySmooth < 0.0f)
            delaySmooth = T;
        if (feedbackSmooth < 0.0f)
        {
            feedbackSmooth = feedbackTarget;
            mixSmooth = mixTarget;
            widthSmooth = widthTarget;
            enableSmooth = enableTarget;
        }
        const float aT = smoothingCoef (voicing::echoGlideSeconds, sr), aP = smoothingCoef (voicing::echoSettingSeconds, sr);
        // The repeats' low-pass corner is kept below 0.45 of the rate, so it stays under Nyquist
        // at low rates.
        const float aL = cornerCoef (std::min (voicing::maxCornerOfRate * sr, voicing::repeatLowpassHz), sr);
        const float aH = cornerCoef (voicing::repeatHighpassHz, sr);
        const float nl = (float) lineL.buffer.size(), nr = (float) lineR.buffer.size();

        for (int j = 0; j < numSamples; ++j)
        {
            const float inL = left[j], inR = right[j];
            wowPhase = stepPhase (wowPhase, voicing::wowHz / sr);
            flutterPhase = stepPhase (flutterPhase, voicing::flutterHz / sr);
            const float w = std::sin (twoPi * wowPhase), fl = std::sin (twoPi * flutterPhase);

            delaySmooth += (T - delaySmooth) * aT;
            feedbackSmooth += (feedbackTarget - feedbackSmooth) * aP;
            mixSmooth += (mixTarget - mixSmooth) * aP;
            widthSmooth += (widthTarget - widthSmooth) * aP;
            enableSmooth += (enableTarget - enableSmooth) * aP;

            // The combined wow and flutter, converted from seconds to samples.
            const float m = w * voicing::wowSeconds * sr + fl * voicing::flutterSeconds * sr;
            const float d = delaySmooth, W = widthSmooth;
            const float dL = d + m;
            const float dR = d + W * (voicing::rightOffsetOfTime * d + voicing::rightOffsetSeconds * sr)
                             + (1.0f - voicing::rightWowSlope * std::min (1.0f, W)) * m;
            // Both reads sit two samples further back; each distance is clamped to [1, n - 4] so
            // that all four interpolation points stay inside the stored history.
            float distL = dL + 2.0f, distR = dR + 2.0f;
            distL = distL < 1.0f ? 1.0f : std::min (distL, nl - 4.0f);
            distR = distR < 1.0f ? 1.0f : std::min (distR, nr - 4.0f);
            const float tapL = lineL.read ((float) lineL.writePos - distL);
            const float tapR = lineR.read ((float) lineR.writePos - distR);

            const float taps[2] = { tapL, tapR }, ins[2] = { inL, inR };
            Line* lines[2] = { &lineL, &lineR };
            for (int s = 0; s < 2; ++s)
            {
                // A low-pass followed by a high-pass of that low-pass leaves the band between the
                // two corners; this band, scaled by the feedback and saturated, is added to the
                // input and written back into the line.
                lowpass[s] += (taps[s] - lowpass[s]) * aL;
                highpass[s] += (lowpass[s] - highpass[s]) * aH;
                const float band = lowpass[s] - highpass[s];
                // The input is scaled by enableSmooth, so switching off stops new sound going in
                // while the repeats already stored fade out.
                lines[s]->write (enableSmooth * ins[s] + satAnalog (band * feedbackSmooth));
            }

            const float mid = 0.5f * (tapL + tapR);
            const float side = 0.5f * (tapL - tapR) * W;
            // Mix 0.25 gives wet 0.5 and dry 1, mix 0.5 gives both 1, and mix 0.75 gives wet 1 and
            // dry 0.5; with enableSmooth at 0 the dry gain is 1 whatever the mix.
            const float wet = std::min (1.0f, 2.0f * mixSmooth);
            const float dry = 1.0f + enableSmooth * (std::min (1.0f, 2.0f * (1.0f - mixSmooth)) - 1.0f);
            left[j] = dry * inL + wet * (mid + side);
            right[j] = dry * inR + wet * (mid - side);
        }
    }
};

struct Reverb
{
    // The longest line, 0.0417 s, is about 2002 samples at 48 kHz, well inside the 0.13 s buffers
    // made by prepare.
    static constexpr float lineSeconds[8] = { 0.0113f, 0.0149f, 0.0187f, 0.0221f, 0.0269f, 0.0313f, 0.0359f, 0.0417f };
    static constexpr float modHz[8] = { 0.31f, 0.43f, 0.57f, 0.67f, 0.79f, 0.89f, 1.03f, 1.13f };

    float sampleRate = 48000.0f;
    Line preDelay[2], lines[8], diffusers[8];
    float damping[8] = {}, lowCut[4] = {};
    // The staggered starting phases keep the eight modulations from moving together.
    float modPhase[8] = { 0.0f, 0.13f, 0.27f, 0.41f, 0.55f, 0.66f, 0.79f, 0.91f };
    bool firstRun = true;
    float inputGain = 1.0f, gainSmooth = 1.0f, mixSmooth = 0.3f, widthSmooth = 1.0f, enabledSmooth = 1.0f,
          preDelaySmooth = 1.0f;

    void prepare (double rate)
    {
        sampleRate = (float) rate;
        for (auto& line : preDelay)
            line.reset ((int) (0.27 * rate) + 4);
        for (auto& line : lines)
            line.reset ((int) (0.13 * rate) + 4);
        const float ms[4] = { 3.1f, 4.7f, 7.9f, 11.3f };
        for (int k = 0; k < 8; ++k)
        {
            // At 48 kHz the 3.1 ms diffuser is 148 samples; the right side's four are 1.07 times
            // longer than the left's.
            const int length = (int) ((k < 4 ? 1.0f : 1.07f) * ms[k % 4] * 0.001f * sampleRate);
            diffusers[k].reset (length < 2 ? 1 : length);
        }
        std::fill (std::begin (damping), std::end (damping), 0.0f);
        std::fill (std::begin (lowCut), std::end (lowCut), 0.0f);
        // modPhase is not reset here, so after a second prepare the modulations continue from
        // where they were.
        firstRun = true;
    }

    // Passes values below 1.5 unchanged and bends larger ones toward 2: x = 2 gives 1.5 + 0.5 *
    // tanh (1), about 1.88.
    static float softLimit (float x)
    {
        if (std::abs (x) < voicing::limitKnee)
            return x;
        const float y = voicing::limitKnee + voicing::limitRange * std::tanh (voicing::limitBend * (std::abs (x) - voicing::limitKnee));
        return x < 0.0f ? -y : y;
    }

    // Entries of the 8 by 8 Sylvester Hadamard matrix, -1 where k & j has an odd number of set
    // bits: k = 3 and j = 1 give -1.
    static float hadamard (int k, int j) { return (__builtin_popcount ((unsigned) (k & j)) & 1) != 0 ? -1.0f : 1.0f; }

    void run (float* left, float* right, int numSamples, const stonefield::reverb::Params& p)
    {
        const float sr = sampleRate;
        const float t60 = std::clamp (p.decaySeconds, 0.2f, 20.0f);
        // Each pass through a line loses its share of 60 dB over the decay time.
        float g[8];
        for (int k = 0; k < 8; ++k)
            g[k] = dbToGain (-60.0f * lineSeconds[k] / t60);
        // Brightness 0 puts the damping corner at 1500 Hz and brightness 1 at 15000 Hz, with the
        // corner always held below 0.45 of the rate.
        const float aD = cornerCoef (std::min (voicing::maxCornerOfRate * sr, voicing::dampingBaseHz * std::pow (10.0f, p.brightness)), sr);
        const float aC = cornerCoef (std::clamp (p.lowCutHz, 20.0f, 600.0f), sr);
        const float a20 = smoothingCoef (voicing::reverbSettingSeconds, sr), a100 = smoothingCoef (voicing::preDelayGlideSeconds, sr);
        // The modulation depth in samples: 0.3 at 48 kHz gives 12.96.
        const float M = p.modDepth * voicing::modulationUnitSeconds * sr;
        const float ga = voicing::allpassGain;

        const float inputTarget = p.enabled ? 1.0f : 0.0f;
        const float gainTarget = dbToGain (std::clamp (p.gainDb, -36.0f, 12.0f));
        const float mixTarget = std::clamp (p.mix, 0.0f, 1.0f);
        const float widthTarget = std::clamp (p.width, 0.0f, 1.5f);
        const float enableTarget = inputTarget;
        // One sample more than the pre-delay time: 15 ms at 48 kHz gives 721.
        const float preTarget = std::clamp (p.preDelayMs, 0.0f, 250.0f) * 0.001f * sr + 1.0f;
        if (firstRun)
        {
            inputGain = inputTarget;
            gainSmooth = gainTarget;
            mixSmooth = mixTarget;
            widthSmooth = widthTarget;
            enabledSmooth = enableTarget;
            preDelaySmooth = preTarget;
            firstRun = false;
        }

        for (int i = 0; i < numSamples; ++i)
        {
            const float inL = left[i], inR = right[i];
            inputGain += (inputTarget - inputGain) * a20;
            preDelaySmooth += (preTarget - preDelaySmooth) * a100;

            float x[2] = { inL, inR };
            for (int s = 0; s < 2; ++s)
            {
                Line& line = preDelay[s];
                line.write (x[s] * inputGain);
                const float P = preDelaySmooth < 1.0f ? 1.0f : std::min (preDelaySmooth, (float) line.buffer.size() - 4.0f);
                const float px = line.read ((float) line.writePos - P);

                // Two one-pole high-passes in series at the same corner, with lowCut[s] and
                // lowCut[2 + s] holding their states for each side.
                lowCut[s] += (px - lowCut[s]) * aC;
                float h = px - lowCut[s];
                lowCut[2 + s] += (h - lowCut[2 + s]) * aC;
                h = h - lowCut[2 + s];

                // Four all-pass diffusers in series for each side (0 to 3 left, 4 to 7 right);
                // buffer[writePos] is the oldest sample, so it is exactly one line length old.
                for (int a = 0; a < 4; ++a)
                {
                    Line& ap = diffusers[4 * s + a];
                    const float v = ap.buffer[ap.writePos] - ga * h;
                    ap.write (h + ga * v);
                    h = v;
                }
                x[s] = h;
            }
            const float dL = x[0], dR = x[1];

            float y[8], u[8];
            for (int k = 0; k < 8; ++k)
            {
                modPhase[k] = stepPhase (modPhase[k], modHz[k] / sr);
                float D = lineSeconds[k] * sr + 2.0f + M * std::sin (twoPi * modPhase[k]);
                // The same clamp to [1, size - 4] as in the echo, applied to the modulated
                // distance.
                D = D < 1.0f ? 1.0f : std::min (D, (float) lines[k].buffer.size() - 4.0f);
                y[k] = lines[k].read ((float) lines[k].writePos - D);
                damping[k] += (y[k] - damping[k]) * aD;
                u[k] = g[k] * damping[k];
            }
            const float f = voicing::inputFeed;
            // Each line receives the diffused input with alternating signs.
            const float e[8] = { f * dL, f * dR, -f * dL, -f * dR, f * dL, f * dR, -f * dL, -f * dR };
            for (int k = 0; k < 8; ++k)
            {
                float sum = 0.0f;
                for (int j = 0; j < 8; ++j)
                    sum += hadamard (k, j) * u[j];
                lines[k].write (softLimit (sum / std::sqrt (8.0f) + e[k])); // the Hadamard matrix made lossless
            }

            const float oL = voicing::tapGain * (y[0] - y[2] + y[4] - y[6]);
            const float oR = voicing::tapGain * (y[1] - y[3] + y[5] - y[7]);

            // These values glide after the lines are updated and before the output mix, which uses
            // the same law as the echo's.
            gainSmooth += (gainTarget - gainSmooth) * a20;
            mixSmooth += (mixTarget - mixSmooth) * a20;
            widthSmooth += (widthTarget - widthSmooth) * a20;
            enabledSmooth += (enableTarget - enabledSmooth) * a20;

            const float mid = 0.5f * (oL + oR), side = 0.5f * (oL - oR);
            const float wL = mid + widthSmooth * side, wR = mid - widthSmooth * side;
            const float wet = std::min (1.0f, 2.0f * mixSmooth);
            const float dry = 1.0f + enabledSmooth * (std::min (1.0f, 2.0f * (1.0f - mixSmooth)) - 1.0f);
            // The gain scales both the dry and the wet signal.
            left[i] = gainSmooth * (dry * inL + wet * wL);
            right[i] = gainSmooth * (dry * inR + wet * wR);
        }
    }
};

} // namespace tavtest::reference
