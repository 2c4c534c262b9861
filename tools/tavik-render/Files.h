#pragma once

#include "RenderTool.h"

#include <memory>

// The renderer's files: which of them are one and the same, how much of a state file is read,
// and how the WAV reaches standard output, a pipe or a device that cannot be renamed over.
namespace tav::render
{

// A state is a few kilobytes; nothing larger is read.
constexpr juce::int64 maxStateBytes = juce::int64 (1) << 20;

// Reads a --state file, never more than maxStateBytes and one byte of it, so a device or a pipe
// that never ends is refused at once rather than read whole.
Error readStateFile (const juce::File& file, juce::MemoryBlock& result);

// Refuses a run whose output (or --save-state) would replace the input, the --state file or
// the other output, however the two are named: through a symbolic link, a hard link or a
// folder reached twice. Existing files compare by device and inode; a file still to be made by
// its folder's resolved path and its name. OUTPUT "-" is standard output.
Error checkDistinctFiles (const Options& options);

// How the WAV reaches OUTPUT: a new or regular file is written beside it and renamed into place
// when complete; "-" (standard output), a pipe or a character device is written straight
// through, header first. Anything else (a block device, a socket) is refused.
Error outputIsStream (const juce::String& outputPath, bool& stream);

// The first bytes of the WAV file createWavWriter writes for this many frames: the same header,
// RIFF or, beyond 4 GB of audio, RF64, that the writer leaves in a file once it is closed.
juce::MemoryBlock wavHeader (juce::int64 frames, const Options& options);

// Standard output or a pipe or device opened for writing, that cannot seek. It sends the header
// for the whole render first; the WAV writer's own header and its rewrites of bytes already sent
// (the header and the pad byte, written again on closing) are dropped, the audio passes through.
class StreamOutput : public juce::OutputStream
{
public:
    ~StreamOutput() override;

    // "-" is standard output; anything else is opened (a pipe waits here for its reader).
    static Error open (const juce::String& path, const juce::MemoryBlock& header, std::unique_ptr<StreamOutput>& result);

    juce::int64 bytesSent() const { return sent; }
    bool failed() const { return writeFailed; }

    void flush() override {}
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override { return position; }
    bool write (const void* data, size_t numBytes) override;

private:
    StreamOutput (int fd, bool ownsFd);
    bool send (const char* data, size_t numBytes);

    int fd;
    bool ownsFd;
    juce::int64 position = 0, sent = 0;
    bool writeFailed = false;
};

// Writes the state --save-state names: a regular or new file through a temporary file renamed
// into place, a pipe or character device straight through.
Error writeStateFile (const juce::File& target, const juce::MemoryBlock& data);

} // namespace tav::render
