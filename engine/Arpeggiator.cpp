#include "engine/Engine.h"

#include <algorithm>

// The arpeggiator: the held keys, sorted and spread over one to three octaves, played
// one step at a time in the chosen direction at a note value of the song tempo.
namespace tav
{

namespace
{
// Step lengths of the arpeggiator in beats: 1/4, 1/8, 1/8T, 1/16, 1/16T, 1/32.
constexpr float arpBeats[6] = { 1.0f, 0.5f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f, 0.125f };
} // namespace

float Engine::arpStepLength() const noexcept
{
    // The processor only passes tempos strictly between 20 and 400; the limits keep the
    // step finite and positive whatever a caller stores.
    const float tempo = std::clamp (bpm, 1.0f, 1000.0f);
    return 60.0f / tempo * arpBeats[truncClamp (settings.arprate, 0, 5)] * sampleRate;
}

int Engine::arpQuietTicks (int n) noexcept
{
    // The checks count on as arpTick counts; the first that would end or start a note
    // ends the run. The quiet ones are taken here at once: they only count.
    const bool on = settings.arp >= 0.5f;
    if (! on || held.empty())
    {
        if (arpNote >= 0)
            return 0;
        if (n > 0)
        {
            if (! on)
                held.clear();
            arpCounter = -1.0f;
            arpPos = -1;
        }
        return n;
    }
    const float step = arpStepLength();
    float counter = arpCounter;
    for (int i = 0; i < n; ++i)
    {
        const float next = counter < 0.0f ? step : counter + 1.0f;
        if ((arpNote >= 0 && next >= step * 0.5f) || next >= step)
        {
            arpCounter = counter;
            return i;
        }
        counter = next;
    }
    arpCounter = counter;
    return n;
}

void Engine::arpTick()
{
    const bool on = settings.arp >= 0.5f;
    if (! on || held.empty())
    {
        if (arpNote >= 0)
        {
            voiceOff (arpNote);
            arpNote = -1;
        }
        if (! on)
            held.clear();
        arpCounter = -1.0f;
        arpPos = -1;
        return;
    }

    const float step = arpStepLength();
    arpCounter = arpCounter < 0.0f ? step : arpCounter + 1.0f;

    if (arpNote >= 0 && arpCounter >= step * 0.5f)
    {
        voiceOff (arpNote);
        arpNote = -1;
    }

    if (arpCounter < step)
        return;

    // At most one step per sample: a step that became much shorter restarts the count.
    arpCounter -= step;
    if (arpCounter > step)
        arpCounter = 0.0f;

    const int note = arpNextNote();
    if (note < 0)
        return;

    if (arpNote >= 0)
        voiceOff (arpNote);
    voiceOn (note, arpVelocity);
    arpNote = note;
}

// The held keys sorted and repeated one to three octaves up (within the MIDI range), then
// the next of them in the chosen direction: up, down (2), or up and down (3) without
// repeating the turning notes. Returns -1 when no note is in range.
int Engine::arpNextNote() noexcept
{
    sorted.assign (held.begin(), held.end());
    std::sort (sorted.begin(), sorted.end());
    const int octaves = truncClamp (settings.arprange, 0, 2) + 1;
    pattern.clear();
    for (int o = 0; o < octaves; ++o)
        for (const int note : sorted)
            if (note + 12 * o <= 127)
                pattern.push_back (note + 12 * o);

    if (pattern.empty())
        return -1;

    const int n = (int) pattern.size();
    const int mode = truncClamp (settings.arp, 0, 100);
    int index;
    if (mode == 2)
    {
        arpPos = (arpPos + 1) % n;
        index = n - 1 - arpPos;
    }
    else if (mode == 3 && n >= 3)
    {
        arpPos = (arpPos + 1) % (2 * n - 2);
        index = arpPos < n ? arpPos : 2 * n - 2 - arpPos;
    }
    else
    {
        arpPos = (arpPos + 1) % n;
        index = arpPos;
    }
    return pattern[(size_t) index];
}

} // namespace tav
