#include "plugin/ControllerLearning.h"

#include <cmath>

namespace
{
// Often enough that a knob turned on the keyboard moves the fader smoothly on the screen.
constexpr int movesPerSecond = 60;
// Half a second without a move and the timer slows down: a knob at rest needs no looking at,
// and the first move of the next turn reaches the screen within a tenth of a second (the
// sound follows it at once, on the audio thread).
constexpr int pollsBeforeResting = movesPerSecond / 2;
constexpr int restingPollMs = 100;
// With no map and nothing learning, no controller can move a parameter; the slow look only
// notices a map that a restored state brought.
constexpr int unmappedPollMs = 500;
} // namespace

ControllerLearning::ControllerLearning (tav::Instrument& i, juce::AudioProcessorValueTreeState& p)
    : instrument (i), parameters (p)
{
    setMessage (juce::String::fromUTF8 (tav::loadDefaultControllerMap (instrument.controllers).c_str()));
    startTimerHz (movesPerSecond);
}

ControllerLearning::~ControllerLearning()
{
    stopTimer();
}

void ControllerLearning::learn (int param)
{
    if (param < 0 || param >= tav::numParams)
        return;

    instrument.controllers.learn (param);
    // The controller about to arrive is looked for as often as a resting one.
    if (getTimerInterval() > restingPollMs)
        startTimer (restingPollMs);
    if (onEdit)
        onEdit (param, true);
}

void ControllerLearning::forget (int param)
{
    if (param < 0 || param >= tav::numParams)
        return;

    if (isLearning (param))
        instrument.controllers.learn (-1);

    instrument.controllers.forget (param);
    if (onEdit)
        onEdit (param, false);
}

void ControllerLearning::stopLearning()
{
    const int waiting = instrument.controllers.learningParameter();
    instrument.controllers.learn (-1);
    if (waiting >= 0 && onEdit)
        onEdit (-1, true);
}

int ControllerLearning::controllerFor (int param) const
{
    return instrument.controllers.controllerFor (param);
}

bool ControllerLearning::isLearning (int param) const
{
    return param >= 0 && instrument.controllers.learningParameter() == param;
}

juce::String ControllerLearning::makeDefault()
{
    const auto why = juce::String::fromUTF8 (tav::saveDefaultControllerMap (instrument.controllers).c_str());
    setMessage (why);
    return why;
}

void ControllerLearning::setMessage (const juce::String& text)
{
    const std::lock_guard<std::mutex> held (messageLock);
    message = text;
}

juce::String ControllerLearning::getMessage() const
{
    const std::lock_guard<std::mutex> held (messageLock);
    return message;
}

void ControllerLearning::timerCallback()
{
    if (deliverMoves())
    {
        restingPolls = 0;
        if (getTimerInterval() != 1000 / movesPerSecond)
            startTimerHz (movesPerSecond);
        return;
    }

    if (++restingPolls < pollsBeforeResting && getTimerInterval() == 1000 / movesPerSecond)
        return;

    const bool unmapped = instrument.controllers.empty() && instrument.controllers.learningParameter() < 0;
    const int interval = unmapped ? unmappedPollMs : restingPollMs;
    if (getTimerInterval() != interval)
        startTimer (interval);
}

bool ControllerLearning::deliverMoves()
{
    const auto* table = tav::paramTable();
    bool moved = false;

    for (int i = 0; i < tav::numParams; ++i)
    {
        const float plain = instrument.controllerMove (i);

        if (std::isnan (plain))
            continue;

        // The parameter takes the value first, and only then is the record cleared: the audio
        // thread never sees neither, so the sound never steps back to the old value.
        if (auto* param = parameters.getParameter (table[i].id))
        {
            const float normalised = param->convertTo0to1 (plain);

            if (std::abs (param->getValue() - normalised) > 1.0e-7f)
            {
                param->beginChangeGesture();
                param->setValueNotifyingHost (normalised);
                param->endChangeGesture();
            }
        }

        instrument.settleControllerMove (i, plain);
        moved = true;
    }
    return moved;
}
