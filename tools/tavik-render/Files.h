#pragma once

#include "RenderTool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The renderer's files: how a name on the command line becomes a path, which of them are one
// and the same, how much of a state file is read, and how the WAV reaches a file, standard
// output, a pipe or a device that cannot be renamed over.
namespace tav::render
{

// A name as an absolute path: taken from the working folder unless it starts with '/' or '~'
// (the home folder), with "." and ".." folded in, doubled and trailing slashes dropped.
std::string absolutePath (const std::string& name);

// The folder an absolute path is in, and its last part.
std::string parentFolder (const std::string& path);
std::string fileName (const std::string& path);

// Reads what is left to read, never more than `limit` bytes and one; false (with errno kept in
// `error`) when reading failed.
bool readWhole (int fd, std::vector<std::uint8_t>& result, std::size_t limit, int& error);

// A state is a few kilobytes; nothing larger is read.
constexpr std::int64_t maxStateBytes = std::int64_t (1) << 20;

// Reads a --state file (an absolute path), never more than maxStateBytes and one byte of it, so
// a device or a pipe that never ends is refused at once rather than read whole.
Error readStateFile (const std::string& path, std::vector<std::uint8_t>& result);

// Refuses a run whose output (or --save-state) would replace the input, the --state file or
// the other output, however the two are named: through a symbolic link, a hard link or a
// folder reached twice. Existing files compare by device and inode; a file still to be made by
// its folder's resolved path and its name. OUTPUT "-" is standard output.
Error checkDistinctFiles (const Options& options);

// How the WAV reaches OUTPUT: a new or regular file is written beside it and renamed into place
// when complete; "-" (standard output), a pipe or a character device is written straight
// through, header first. Anything else (a block device, a socket) is refused.
Error outputIsStream (const std::string& outputPath, bool& stream);

// Standard output or a pipe or device opened for writing, that cannot seek. It sends the header
// for the whole render first; the WAV writer's own header and its rewrites of bytes already sent
// (the header and the pad byte, written again on finishing) are dropped, the audio passes through.
class StreamOutput
{
public:
    ~StreamOutput();

    // "-" is standard output; anything else is opened (a pipe waits here for its reader).
    static Error open (const std::string& path, const std::vector<std::uint8_t>& header, std::unique_ptr<StreamOutput>& result);

    std::int64_t bytesSent() const { return sent; }
    bool failed() const { return writeFailed; }

    // Bytes at a position: what lies before the end of what was sent is dropped; a gap cannot be sent.
    bool write (std::int64_t position, const void* data, std::size_t numBytes);

private:
    StreamOutput (int fd, bool ownsFd);

    int fd;
    bool ownsFd;
    std::int64_t sent = 0;
    bool writeFailed = false;
};

// A file written beside its target under a name of its own, renamed over the target once
// complete and removed if it never is.
class TemporaryFile
{
public:
    explicit TemporaryFile (const std::string& target);
    ~TemporaryFile();

    // Opens the file; empty, or why it cannot be written.
    Error open();
    // Writes at a position, through a buffer for writes in order.
    bool write (std::int64_t position, const void* data, std::size_t numBytes);
    // Writes out what is buffered and closes the file; false when anything failed.
    bool close();
    std::int64_t size() const;
    // Renames the file over the target.
    bool replaceTarget();

    const std::string& path() const { return tempPath; }

private:
    bool flushBuffer();

    std::string target, tempPath;
    int fd = -1;
    std::vector<std::uint8_t> buffer;
    std::int64_t bufferStart = 0;
    bool failed = false;
};

// Writes the state --save-state names (an absolute path): a regular or new file through a
// temporary file renamed into place, a pipe or character device straight through.
Error writeStateFile (const std::string& target, const std::vector<std::uint8_t>& data);

} // namespace tav::render
