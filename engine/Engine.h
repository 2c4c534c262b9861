#pragma once

#include "engine/Settings.h"

#include <cstdint>
#include <vector>

namespace tav
{

// The whole sound engine: eight voices, the LFO, the arpeggiator, the chorus, the echo
// and the reverb, with parameter smoothing and the output stage. Runs on the audio
// thread only; allocates only in prepare().
class Engine
{
public:
    Engine();

    // Sizes every buffer and list for the rate; call while no audio runs.
    void prepare (double sampleRate, int maxBlockSize);

    // Renders numSamples stereo samples, overwriting both buffers.
    void process (float* left, float* right, int numSamples);

    // Keys, pedal and the two kinds of all-notes-off (called between process calls).
    void noteOn (int note, float velocity);
    void noteOff (int note);
    void setSustain (bool down);
    void allNotesOff (bool hard);

    void voiceOn (int note, float velocity);
    void voiceOff (int note);

    Settings settings {};       // written by the processor before every block

    float bpm = 120.0f;         // tempo for the arpeggiator and the echo
    float pitchWheel = 0.0f;    // -1 .. 8191/8192
    float modWheel = 0.0f;      // 0 .. 1
    float peak = 0.0f;          // output peak meter, read after every block
};

} // namespace tav
