/*
 * Builds the per-call constants that the voice kernel reads, from the settings, sample rate and
 * wheels, and turns the pulse-width source into three weights that pulseWidthAmount sums.
 */
#include "engine/VoiceKernel.h"

#include <cmath>

namespace tav
{

// Squared settings give finer control near zero: olfo 0.5 gives 1.5 x 0.25 = 0.375 semitones of
// vibrato. A glide of 0.0005 s or less makes glideCoef 0, so glideStep jumps straight to the
// target.
VoiceConstants::VoiceConstants (const Settings& s, float sampleRate, float modWheel, float pitchWheel,
    const Envelope& env0) noexcept
    : vibratoDepth (voice::vibratoSemitones * s.olfo * s.olfo + voice::modWheelSemitones * modWheel)
    , driftDepth (voice::driftSemitones * s.drift * s.drift)
    , driftRate (1.0f / (voice::driftSeconds * sampleRate))
    , glideCoef (s.glide > 0.0005f ? std::exp (-1.0f / (s.glide * sampleRate)) : 0.0f)
    , fadeStep (s.ldelay > 0.01f ? 1.0f / (sampleRate * s.ldelay) : 1.0f)
    , gateCoef (1.0f - std::exp (-1.0f / (voice::gateSeconds * sampleRate)))
    , envToCutoff ((s.envpol > 0.5f ? -s.fenv : s.fenv) * filter::envelopeOctaves)
    , lfoToCutoff (s.flfo * filter::lfoOctaves)
    , keyFollow (s.fkey / 12.0f) // octaves per semitone
    , bendToCutoff (s.bendvcf * pitchWheel * filter::bendOctaves)
    , pitchBase (std::log2 (440.0f / sampleRate) - 69.0f / 12.0f)
    , cutoffScale (std::log2 (pi / sampleRate))
    , minW (pi * filter::lowestCutoffHz / sampleRate)
    , maxW (pi * filter::highestCutoffRatio)
    , sawOn (s.saw > 0.5f ? 1.0f : 0.0f)
    , pulseOn (s.pulse > 0.5f ? 1.0f : 0.0f)
    , gateAmpMask (dsp::asFloat (dsp::Int4 (s.vca > 0.5f ? -1 : 0)))
    , envelope (env0)
    , driftPeriod ((std::int32_t) (voice::driftPeriodSeconds * sampleRate))
    , octaveOffset (12.0f * (float) (truncClamp (s.range, -100, 100) - 1))
{
    // The pulse-width source: 0 the LFO (around half depth), 1 fixed, 2 the envelope.
    const int pwmSource = truncClamp (s.pwmsrc, -100, 100);
    // Source 0 gives amount = pwm x (0.5 + 0.5 x lfo), which spans 0..pwm for an LFO in -1..1.
    // Source 1 gives pwm alone.
    pwmFixed = pwmSource == 0 ? 0.5f : (pwmSource == 1 ? 1.0f : 0.0f);
    pwmByLfo = pwmSource == 0 ? 0.5f : 0.0f;
    // Any source other than 0 or 1, negatives included, takes the envelope.
    pwmByEnv = pwmSource == 0 || pwmSource == 1 ? 0.0f : 1.0f;
}

} // namespace tav
