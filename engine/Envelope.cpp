#include "engine/Envelope.h"

#include <algorithm>
#include <cmath>

namespace tav
{

void Envelope::update (float attack, float decay, float sustainLevel, float release) noexcept
{
    // Rising toward 1.3 and cut at 1.0, the attack takes exactly `attack` seconds.
    if (attack != lastAttack)
    {
        lastAttack = attack;
        attackCoef = std::exp (-env::attackTimeConstants / (sampleRate * std::max (env::minAttack, attack)));
        attackStep = (1.0f - attackCoef) * env::attackTarget;
    }
    // Aiming 0.0001 past the goal, a full-scale fall takes exactly the set time.
    if (decay != lastDecay)
    {
        lastDecay = decay;
        decayCoef = std::exp (-env::fallTimeConstants / (sampleRate * std::max (env::minFall, decay)));
    }
    if (release != lastRelease)
    {
        lastRelease = release;
        releaseCoef = std::exp (-env::fallTimeConstants / (sampleRate * std::max (env::minFall, release)));
    }
    sustain = sustainLevel;
}

} // namespace tav
