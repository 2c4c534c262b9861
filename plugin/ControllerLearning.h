#pragma once

// The controller map as the editor works on it, and the way a learned controller's moves reach
// the host.
//
// The instrument sets a mapped controller's value at once on the audio thread and records the
// move; this object's timer, on the message thread, hands each recorded move to its parameter
// through the host-notifying path, so the host sees it (and records automation) exactly as it
// sees a mouse move. Until then the processor leaves that parameter at the controller's value.

#include "instrument/Instrument.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <mutex>

class ControllerLearning : private juce::Timer
{
public:
    ControllerLearning (tav::Instrument&, juce::AudioProcessorValueTreeState&);
    ~ControllerLearning() override;

    // Message thread. Learning waits for the next controller to arrive; forgetting (and
    // learning another) ends a wait.
    void learn (int param);
    void forget (int param);
    void stopLearning();

    // The controller that moves a parameter, or -1; whether a parameter waits to learn one.
    int controllerFor (int param) const;
    bool isLearning (int param) const;

    // Makes the current map the one new instances start with. Returns why it could not, or an
    // empty text.
    juce::String makeDefault();

    // What the editor should tell the user about the map: entries a restored state or the
    // default map held that were skipped, or why the default could not be saved. A host may
    // restore a state on a thread of its own while the editor's timer reads the text on the
    // message thread: it crosses whole, under a lock held only for the copy of a string
    // (neither side is ever the audio thread).
    void setMessage (const juce::String&);
    juce::String getMessage() const;

    // Where the editor's learning and forgetting go besides this instrument's map, for a model
    // whose instrument is not the one that plays (the LV2 editor sends them to its plug-in).
    std::function<void (int param, bool learn)> onEdit;

    // Hands the moves recorded so far to their parameters; the timer calls it. Whether there
    // were any.
    bool deliverMoves();

    // How often the timer looks for moves now, in milliseconds: often while a controller is
    // being turned, seldom once it rests, and more seldom still with no map to look after.
    int pollInterval() const { return getTimerInterval(); }

private:
    void timerCallback() override;

    tav::Instrument& instrument;
    juce::AudioProcessorValueTreeState& parameters;
    mutable std::mutex messageLock;
    juce::String message;
    int restingPolls = 0; // polls since the last move
};
