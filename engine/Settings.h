#pragma once

namespace tav
{

// The settings block: one plain value per parameter, in parameter-table order.
// The processor writes all 38 before every audio block; the engine only reads them.
struct Settings
{
    float lrate, ldelay, range, olfo, pwm, pwmsrc, pulse, saw, sub, noise;
    float hpf, cutoff, reso, envpol, fenv, flfo, fkey;
    float ea, ed, es, er;
    float vca, vel, chorus, volume;
    float arp, arprange, arprate, arphold;
    float bend, bendvcf, glide, drift;
    float dmix, dsync, dfb, rmix, rdecay;

    static constexpr int size = 38;

    // Setting i is parameter-table row i.
    float& operator[] (int i) noexcept { return this->*fields[i]; }
    float operator[] (int i) const noexcept { return this->*fields[i]; }

    static constexpr float Settings::*fields[size] = {
        &Settings::lrate, &Settings::ldelay, &Settings::range, &Settings::olfo, &Settings::pwm,
        &Settings::pwmsrc, &Settings::pulse, &Settings::saw, &Settings::sub, &Settings::noise,
        &Settings::hpf, &Settings::cutoff, &Settings::reso, &Settings::envpol, &Settings::fenv,
        &Settings::flfo, &Settings::fkey, &Settings::ea, &Settings::ed, &Settings::es,
        &Settings::er, &Settings::vca, &Settings::vel, &Settings::chorus, &Settings::volume,
        &Settings::arp, &Settings::arprange, &Settings::arprate, &Settings::arphold, &Settings::bend,
        &Settings::bendvcf, &Settings::glide, &Settings::drift, &Settings::dmix, &Settings::dsync,
        &Settings::dfb, &Settings::rmix, &Settings::rdecay
    };
};

// A setting as a whole number: truncated toward zero after clamping, so no float reaches
// an int conversion out of range.
inline int truncClamp (float value, int lo, int hi) noexcept
{
    if (! (value > (float) lo))
        return lo;
    if (value >= (float) hi)
        return hi;
    return (int) value;
}

} // namespace tav
