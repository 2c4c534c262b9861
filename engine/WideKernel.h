#pragma once

#include "dsp/Lanes.h"
#include "engine/Envelope.h"
#include "engine/Settings.h"
#include "engine/VoiceLanes.h"

#include <cstdint>

// The eight-lane voice kernel: all eight voices in one pass per sample, on processors
// with AVX2 (engine/WideKernelAvx2.cpp, the only file built for them). Every lane
// computes the very bits of the four-lane kernel, so the two paths render the same.
// Nothing here names an AVX2 type: the engine holds the kernel's per-call constants as
// plain bytes and calls it only once available () has said yes.
namespace tav
{

struct SpanValues;
template <class F>
struct VoiceConstants;

namespace wide
{

// True when this build holds the eight-lane kernel, the processor runs AVX2 and the
// environment variable TAVIK_NO_AVX2 is unset or empty (to force the four-lane path).
// Reads the environment once: call it outside the audio thread first.
bool available() noexcept;

// The kernel's per-call constants (the eight-lane VoiceConstants), as bytes.
struct alignas (32) Constants
{
    unsigned char bytes[1024];
};

// Works out the per-call constants; only after available () said yes.
void setConstants (Constants& k, const Settings& s, float sampleRate, float modWheel, float pitchWheel,
    const Envelope& env0) noexcept;

// Samples from .. to - 1 of a run of the eight voices, the shared values of sample j at
// in.at (j) (see renderRun in engine/VoiceKernel.h): their outputs (0 for inactive ones) into
// outs + 8 j, 32-byte aligned. Stops after a sample in which a voice ended, its bits in
// ended; returns the sample after the last one rendered. allActive: every voice plays.
int renderRun (VoiceLanes& lanes, const Constants& k, const SpanValues& in, bool varying, int from, int to,
    bool allActive, float* outs, int& ended) noexcept;

// The four-lane kernel built for the same processors: the very operations of the
// baseline build in their three-operand forms, which save the copies between registers.
// A group of four lanes from b (0 or 4), as renderRun in engine/VoiceKernel.h with a
// stride of eight.
int renderGroupRun (VoiceLanes& lanes, int b, const VoiceConstants<dsp::Float4>& k, const SpanValues& in, bool varying,
    int from, int to, bool allActive, float* outs, int& ended) noexcept;

// The lone voice (engine/LoneVoice.h) built the same way.
int renderLoneVoice (VoiceLanes& lanes, int l, const VoiceConstants<dsp::Float4>& k,
    const EnvelopeLanes<float>& envelope, const SpanValues& in, bool varying, int from, int to, float* mono,
    int& ended) noexcept;

} // namespace wide
} // namespace tav
