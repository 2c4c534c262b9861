#include "Files.h"

#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::render
{
namespace
{
juce::String reason (int error)
{
    if (error == ENOENT)
        return "no such file";
    if (error == EACCES)
        return "permission denied";
    if (error == EISDIR)
        return "it is a directory";
    return std::strerror (error);
}

bool isStandardOutput (const juce::String& path)
{
    return path == "-";
}

juce::File resolve (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// What a path names on disk. An existing file is its device and inode, which links and folders
// reached twice share; a file still to be made is its folder's resolved path and its own name.
struct Identity
{
    bool exists = false;
    dev_t device {};
    ino_t inode {};
    std::string place;

    bool sameAs (const Identity& other) const
    {
        if (exists != other.exists)
            return false;
        if (exists)
            return device == other.device && inode == other.inode;
        return ! place.empty() && place == other.place;
    }
};

// "-" is standard output only as the output; anywhere else it is a file of that name.
Identity identify (const juce::String& path, bool isOutput = false)
{
    const bool toStandardOutput = isOutput && isStandardOutput (path);
    Identity id;
    struct stat info
    {
    };
    if (toStandardOutput ? fstat (STDOUT_FILENO, &info) == 0 : stat (resolve (path).getFullPathName().toRawUTF8(), &info) == 0)
    {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
        return id;
    }
    if (toStandardOutput)
        return id;

    const auto file = resolve (path);
    char folder[PATH_MAX];
    if (realpath (file.getParentDirectory().getFullPathName().toRawUTF8(), folder) != nullptr)
        id.place = std::string (folder) + "/" + file.getFileName().toStdString();
    else
        id.place = file.getFullPathName().toStdString();
    return id;
}

bool writeAll (int fd, const char* data, size_t numBytes)
{
    while (numBytes > 0)
    {
        const auto n = ::write (fd, data, numBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        numBytes -= (size_t) n;
    }
    return true;
}

void putLe (juce::MemoryOutputStream& out, juce::uint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte ((char) ((value >> (8 * i)) & 0xff));
}

void putTag (juce::MemoryOutputStream& out, const char* tag)
{
    out.write (tag, 4);
}

bool isSpecialTarget (const juce::File& file, struct stat& info)
{
    return stat (file.getFullPathName().toRawUTF8(), &info) == 0 && (S_ISFIFO (info.st_mode) || S_ISCHR (info.st_mode));
}
} // namespace

//==============================================================================
Error readStateFile (const juce::File& file, juce::MemoryBlock& result)
{
    const auto name = quoted (file.getFullPathName());
    if (file.isDirectory())
        return "cannot read state file " + name + ": it is a directory";

    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot read state file " + name + ": " + reason (errno);

    // One byte past the limit tells a file at the limit from a larger one.
    result.setSize ((size_t) maxStateBytes + 1);
    size_t size = 0;
    int error = 0;
    while (size < result.getSize())
    {
        const auto n = ::read (fd, static_cast<char*> (result.getData()) + size, result.getSize() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        size += (size_t) n;
    }
    ::close (fd);

    if (error != 0)
        return "cannot read state file " + name + ": " + reason (error);
    if ((juce::int64) size > maxStateBytes)
        return name + " is larger than 1 MB; a state is a few kilobytes";
    result.setSize (size);
    return {};
}

Error checkDistinctFiles (const Options& options)
{
    struct Named
    {
        juce::String role;
        Identity id;
    };
    const auto describe = [] (const juce::String& role, const juce::String& path)
    { return role + " " + quoted (resolve (path).getFullPathName()); };

    const Named input { describe ("the input", options.inputPath), identify (options.inputPath) };
    const Named output { isStandardOutput (options.outputPath) ? juce::String ("standard output") : describe ("the output", options.outputPath),
        identify (options.outputPath, true) };
    std::vector<std::pair<Named, Named>> pairs { { output, input } };
    if (options.statePath.isNotEmpty())
        pairs.push_back ({ output, { describe ("--state", options.statePath), identify (options.statePath) } });
    if (options.saveStatePath.isNotEmpty())
    {
        const Named saveState { describe ("--save-state", options.saveStatePath), identify (options.saveStatePath) };
        pairs.push_back ({ saveState, input });
        pairs.push_back ({ saveState, output });
    }

    // Reading --state and saving the changed state back into it is allowed: the file is read
    // whole before anything is written, and replaced only once the render is complete.
    for (const auto& [written, other] : pairs)
        if (written.id.sameAs (other.id))
            return written.role + " is the same file as " + other.role;
    return {};
}

Error outputIsStream (const juce::String& outputPath, bool& stream)
{
    stream = false;
    if (isStandardOutput (outputPath))
    {
        if (isatty (STDOUT_FILENO) != 0)
            return "standard output is a terminal; redirect it to a file or a pipe for the WAV";
        stream = true;
        return {};
    }

    const auto file = resolve (outputPath);
    struct stat info
    {
    };
    if (stat (file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISREG (info.st_mode) || S_ISDIR (info.st_mode))
        return {};
    if (S_ISFIFO (info.st_mode) || S_ISCHR (info.st_mode))
    {
        stream = true;
        return {};
    }
    return "the output " + quoted (file.getFullPathName()) + " is neither a file, a pipe nor a character device";
}

juce::MemoryBlock wavHeader (juce::int64 frames, const Options& options)
{
    const int bits = bitsOf (options.format);
    const auto bytesPerFrame = (juce::uint64) (options.channels * bits / 8);
    const auto data = bytesPerFrame * (juce::uint64) frames;
    const bool rf64 = data >= (juce::uint64 (1) << 32);

    // The RIFF size counts the larger format chunk and the ds64 chunk in either form: the header
    // keeps their room whether it is RIFF or RF64.
    auto riffSize = 4 + 8 + 40 + 8 + data + (data & 1) + 8 + 28;
    riffSize += riffSize & 1;

    juce::MemoryOutputStream out;
    putTag (out, rf64 ? "RF64" : "RIFF");
    putLe (out, rf64 ? 0xffffffffu : riffSize & 0xffffffffu, 4);
    putTag (out, "WAVE");
    if (rf64)
    {
        putTag (out, "ds64");
        putLe (out, 28, 4);
        putLe (out, riffSize, 8);
        putLe (out, data, 8);
        out.writeRepeatedByte (0, 12);
    }
    else
    {
        putTag (out, "JUNK");
        putLe (out, 52, 4);
        out.writeRepeatedByte (0, 52);
    }

    putTag (out, "fmt ");
    putLe (out, rf64 ? 40 : 16, 4);
    putLe (out, rf64 ? 0xfffe : (bits < 32 ? 1 : 3), 2); // extensible; else PCM or IEEE float
    putLe (out, (juce::uint64) options.channels, 2);
    putLe (out, (juce::uint64) options.sampleRate, 4);
    putLe (out, (juce::uint64) ((double) bytesPerFrame * options.sampleRate), 4);
    putLe (out, bytesPerFrame, 2);
    putLe (out, (juce::uint64) bits, 2);
    if (rf64)
    {
        putLe (out, 22, 2);
        putLe (out, (juce::uint64) bits, 2);
        putLe (out, 0, 4); // no channel mask: one or two channels read as mono or stereo
        const juce::uint8 guidTail[] = { 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        putLe (out, bits < 32 ? 1 : 3, 4);
        putLe (out, 0, 2);
        putLe (out, 0x10, 2);
        out.write (guidTail, sizeof (guidTail));
    }

    putTag (out, "data");
    putLe (out, rf64 ? 0xffffffffu : data & 0xffffffffu, 4);
    return out.getMemoryBlock();
}

//==============================================================================
StreamOutput::StreamOutput (int f, bool owns)
    : fd (f)
    , ownsFd (owns)
{
}

StreamOutput::~StreamOutput()
{
    if (ownsFd)
        ::close (fd);
}

Error StreamOutput::open (const juce::String& path, const juce::MemoryBlock& header, std::unique_ptr<StreamOutput>& result)
{
    const auto name = isStandardOutput (path) ? juce::String ("standard output") : quoted (resolve (path).getFullPathName());
    if (isStandardOutput (path))
        result.reset (new StreamOutput (STDOUT_FILENO, false));
    else
    {
        const int fd = ::open (resolve (path).getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return "cannot write output " + name + ": " + reason (errno);
        result.reset (new StreamOutput (fd, true));
    }

    // The writer starts at position 0 and writes its own header there, which is dropped.
    if (! result->write (header.getData(), header.getSize()) || ! result->setPosition (0))
        return "cannot write output " + name;
    return {};
}

bool StreamOutput::setPosition (juce::int64 newPosition)
{
    position = newPosition;
    return true;
}

bool StreamOutput::write (const void* data, size_t numBytes)
{
    // Bytes before the end of what was sent are the writer's rewrites of its header and pad;
    // the header sent first already holds their final values. A gap cannot be sent.
    if (writeFailed || position > sent)
    {
        writeFailed = true;
        return false;
    }
    const auto skip = (size_t) std::min<juce::int64> ((juce::int64) numBytes, sent - position);
    if (! send (static_cast<const char*> (data) + skip, numBytes - skip))
        return false;
    position += (juce::int64) numBytes;
    sent = std::max (sent, position);
    return true;
}

bool StreamOutput::send (const char* data, size_t numBytes)
{
    if (! writeAll (fd, data, numBytes))
        writeFailed = true;
    return ! writeFailed;
}

//==============================================================================
Error writeStateFile (const juce::File& target, const juce::MemoryBlock& data)
{
    const auto name = quoted (target.getFullPathName());
    struct stat info
    {
    };
    if (isSpecialTarget (target, info))
    {
        const int fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return "cannot write " + name + ": " + reason (errno);
        const bool ok = writeAll (fd, static_cast<const char*> (data.getData()), data.getSize());
        ::close (fd);
        return ok ? Error() : "cannot write " + name;
    }

    juce::TemporaryFile temp (target);
    {
        juce::FileOutputStream stream (temp.getFile());
        if (stream.failedToOpen())
            return "cannot write " + name + ": " + stream.getStatus().getErrorMessage();
        if (! stream.write (data.getData(), data.getSize()))
            return "cannot write " + name;
        stream.flush();
        if (stream.getStatus().failed())
            return "cannot write " + name + ": " + stream.getStatus().getErrorMessage();
    }
    if (! temp.overwriteTargetFileWithTemporary())
        return "cannot replace " + name;
    return {};
}

} // namespace tav::render
