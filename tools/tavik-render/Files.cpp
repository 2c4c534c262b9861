/*
 * Turns command-line names into absolute paths, tells whether two names reach the same file, reads
 * a state file of bounded size, and writes data either straight to a stream or through a temporary
 * file that is renamed over its target. absolutePath anchors a name to the working folder through
 * childOf, which takes leading "." and ".." steps itself and then leaves the rest to
 * parsedAbsolute; the two call each other. identify builds on those paths for checkDistinctFiles.
 * A TemporaryFile must be opened before it is written and closed before replaceTarget; until it is
 * renamed, its destructor removes it.
 */
#include "Files.h"

#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::render
{
namespace
{
// Gives short texts for three errors and falls back to strerror for any other.
std::string reason (int error)
{
    if (error == ENOENT)
        return "no such file";
    if (error == EACCES)
        return "permission denied";
    if (error == EISDIR)
        return "it is a directory";
    return std::strerror (error);
}

bool isStandardOutput (const std::string& path)
{
    return path == "-";
}

// Starts at PATH_MAX and doubles the buffer while getcwd reports ERANGE; any other failure gives
// "/".
std::string workingFolder()
{
    std::vector<char> text (PATH_MAX);
    while (getcwd (text.data(), text.size()) == nullptr)
    {
        if (errno != ERANGE)
            return "/";
        text.resize (text.size() * 2);
    }
    return text.data();
}

// Every slash ends a part and empty parts are kept, so "/a//b/" gives "", "a", "", "b", "", and a
// path with no slash is a single part.
std::vector<std::string> split (const std::string& path)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;)
    {
        const auto slash = path.find ('/', from);
        parts.push_back (path.substr (from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos)
            return parts;
        from = slash + 1;
    }
}

// "a/./b" and "a/x/../b" as "a/b".
std::string withoutDots (const std::string& path)
{
    // Only a path holding "./" can have a part this folds, so "a/.." comes back unchanged.
    if (path.find ("./") == std::string::npos)
        return path;

    auto parts = split (path);
    bool changed = false;
    for (int i = 1; i < (int) parts.size(); ++i)
    {
        // A ".." removes itself and the part before it, unless that part is also "..". i then
        // steps back so the part that moves into place is checked against its new neighbour.
        // Example: "a/b/../../c" gives a, .., c at i = 2, then i = 0, and the next pass at i = 1
        // leaves "c".
        if (parts[(size_t) i] == ".." && parts[(size_t) i - 1] != "..")
        {
            changed = true;
            parts.erase (parts.begin() + i - 1, parts.begin() + i + 1);
            i = std::max (0, i - 2);
        }
        else if (parts[(size_t) i] == ".")
        {
            changed = true;
            // The loop's ++i undoes this, so the part that moved into index i is looked at next.
            parts.erase (parts.begin() + i);
            --i;
        }
    }
    if (! changed)
        return path;

    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i)
        joined += (i == 0 ? "" : "/") + parts[i];
    return joined;
}

std::string singleSlashes (std::string path)
{
    // A leading "//" followed by a name is kept, since POSIX leaves that form to the
    // implementation. Every other run of slashes shrinks to one, so "//host//a" becomes "//host/a"
    // and "///a" becomes "/a".
    const bool network = path.rfind ("//", 0) == 0 && path.size() > 2 && path[2] != '/';
    if (network)
        path = path.substr (2);
    for (size_t at; (at = path.find ("//")) != std::string::npos;)
        path.erase (at, 1);
    return network ? "//" + path : path;
}

std::string childOf (const std::string& folder, const std::string& name);

// An empty name stays empty. Dots and doubled slashes are folded first. Then '~' is expanded, or a
// relative path is handed to childOf against the working folder. Trailing slashes are dropped, but
// "/" itself is kept.
std::string parsedAbsolute (const std::string& given)
{
    if (given.empty())
        return {};

    auto path = singleSlashes (withoutDots (given));

    if (path[0] == '~')
    {
        // "~" or "~/..." uses HOME, or the password entry of the current user when HOME is unset
        // or empty. The home folder is itself parsed, so it too comes out absolute.
        if (path.size() == 1 || path[1] == '/')
        {
            const char* home = std::getenv ("HOME");
            std::string homeFolder = home != nullptr ? home : "";
            if (homeFolder.empty())
                if (const auto* pw = getpwuid (getuid()))
                    homeFolder = pw->pw_dir;
            path = parsedAbsolute (homeFolder) + path.substr (1);
        }
        else
        {
            // "~name/rest" takes name's home folder. When no such user exists, the path stays as
            // written, still starting with '~'.
            const auto user = path.substr (1, path.find ('/') == std::string::npos ? std::string::npos : path.find ('/') - 1);
            if (const auto* pw = getpwnam (user.c_str()))
            {
                std::string folder = pw->pw_dir;
                // The remainder is taken from after its slash, so one slash is put here between
                // the folder and it.
                if (folder.empty() || folder.back() != '/')
                    folder += '/';
                const auto slash = path.find ('/');
                path = folder + (slash == std::string::npos ? std::string() : path.substr (slash + 1));
            }
        }
    }
    else if (path[0] != '/')
        return childOf (workingFolder(), path);

    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A name starting with '/' or '~' ignores the folder. Otherwise leading "." and ".." steps are
// taken here, together with the slashes after them: each ".." cuts the last part off the folder. A
// part that only begins with dots, such as "..x" or ".hidden", ends the walk and stays in the
// name. Example: folder "/a/b", name "../c" gives path "/a", r = 3, and "/a/c".
std::string childOf (const std::string& folder, const std::string& name)
{
    if (! name.empty() && (name[0] == '/' || name[0] == '~'))
        return parsedAbsolute (name);

    auto path = folder;
    size_t r = 0;
    while (r < name.size() && name[r] == '.')
    {
        const size_t last = r;
        const char second = r + 1 < name.size() ? name[r + 1] : '\0';
        ++r;
        if (second == '.')
        {
            ++r;
            const char third = r < name.size() ? name[r] : '\0';
            if (third == '/' || third == '\0')
            {
                // Cutting "/a" gives "", which the slash below turns back into "/", so ".." never
                // climbs above the root.
                const auto slash = path.rfind ('/');
                if (slash != std::string::npos)
                    path = path.substr (0, slash);
                while (r < name.size() && name[r] == '/')
                    ++r;
            }
            else
            {
                r = last;
                break;
            }
        }
        else if (second == '/' || second == '\0')
        {
            while (r < name.size() && name[r] == '/')
                ++r;
        }
        else
        {
            r = last;
            break;
        }
    }

    if (path.empty() || path.back() != '/')
        path += '/';
    return parsedAbsolute (path + name.substr (std::min (r, name.size())));
}

// What a path names on disk. An existing file is its device and inode, which links and folders
// reached twice share; a file still to be made is its folder's resolved path and its own name.
struct Identity
{
    bool exists = false;
    dev_t device {};
    ino_t inode {};
    std::string place;

    // Two identities match only when both exist with the same device and inode, or neither exists
    // and they share a non-empty place. A file that exists never matches one still to be made.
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
Identity identify (const std::string& path, bool isOutput = false)
{
    const bool toStandardOutput = isOutput && isStandardOutput (path);
    Identity id;
    struct stat info
    {
    };
    const auto file = absolutePath (path);
    // For standard output the descriptor itself is examined, so output redirected into a file
    // compares as that file.
    if (toStandardOutput ? fstat (STDOUT_FILENO, &info) == 0 : stat (file.c_str(), &info) == 0)
    {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
        return id;
    }
    // Standard output that cannot be examined has no place, and so it matches nothing.
    if (toStandardOutput)
        return id;

    char folder[PATH_MAX];
    // The folder is resolved with realpath, so that links inside it lead to one place. When it
    // cannot be resolved, the absolute path as written stands in.
    if (realpath (parentFolder (file).c_str(), folder) != nullptr)
        id.place = std::string (folder) + "/" + fileName (file);
    else
        id.place = file;
    return id;
}

// Retries after EINTR and goes on after short writes. A write of zero bytes or any other error
// gives false.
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

bool isSpecialTarget (const std::string& file)
{
    struct stat info
    {
    };
    // stat follows links, so a link to a pipe counts as a pipe. A name that does not exist is not
    // special.
    return stat (file.c_str(), &info) == 0 && (S_ISFIFO (info.st_mode) || S_ISCHR (info.st_mode));
}
} // namespace

//==============================================================================
std::string absolutePath (const std::string& name)
{
    // The working folder is parsed too, so the folder that childOf cuts ".." steps from is already
    // normalised.
    return childOf (parsedAbsolute (workingFolder()), name);
}

std::string parentFolder (const std::string& path)
{
    const auto slash = path.rfind ('/');
    if (slash == std::string::npos)
        return path;
    // "/x" gives "/". A name with no slash is returned as it is.
    return slash == 0 ? "/" : path.substr (0, slash);
}

std::string fileName (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

bool readWhole (int fd, std::vector<std::uint8_t>& result, std::size_t limit, int& error)
{
    // One byte past the limit tells a file at the limit from a larger one.
    result.clear();
    std::size_t size = 0;
    error = 0;
    while (size < limit + 1)
    {
        // The buffer holds at least 64 KiB and grows to twice what has been read, never past limit
        // + 1. A pipe giving 4 KiB at a time therefore keeps reading into the same 64 KiB.
        result.resize (std::min (limit + 1, std::max<std::size_t> (size * 2, 65536)));
        const auto n = ::read (fd, result.data() + size, result.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        size += (std::size_t) n;
    }
    // The result holds only the bytes read, even after an error.
    result.resize (size);
    return error == 0;
}

Error readStateFile (const std::string& path, std::vector<std::uint8_t>& result)
{
    const auto name = quoted (path);
    struct stat info
    {
    };
    // Opening a directory read-only can succeed, and the failure would then come from read;
    // checking first gives the clearer message.
    if (stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode))
        return "cannot read state file " + name + ": it is a directory";

    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot read state file " + name + ": " + reason (errno);

    int error = 0;
    readWhole (fd, result, (std::size_t) maxStateBytes, error);
    ::close (fd);

    if (error != 0)
        return "cannot read state file " + name + ": " + reason (error);
    // Only a file past the limit can yield the extra byte that readWhole allows.
    if ((std::int64_t) result.size() > maxStateBytes)
        return name + " is larger than 1 MB; a state is a few kilobytes";
    return {};
}

// Builds pairs of a file to be written and a file it must not replace, and reports the first pair
// that matches. --state and --save-state are not paired with each other.
Error checkDistinctFiles (const Options& options)
{
    struct Named
    {
        std::string role;
        Identity id;
    };
    const auto describe = [] (const std::string& role, const std::string& path)
    { return role + " " + quoted (absolutePath (path)); };

    const Named input { describe ("the input", options.inputPath), identify (options.inputPath) };
    // The output is identified as output, so "-" there means standard output, while "-" as the
    // input or state file is a file of that name.
    const Named output { isStandardOutput (options.outputPath) ? std::string ("standard output") : describe ("the output", options.outputPath),
        identify (options.outputPath, true) };
    std::vector<std::pair<Named, Named>> pairs { { output, input } };
    if (! options.statePath.empty())
        pairs.push_back ({ output, { describe ("--state", options.statePath), identify (options.statePath) } });
    if (! options.saveStatePath.empty())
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

Error outputIsStream (const std::string& outputPath, bool& stream)
{
    stream = false;
    if (isStandardOutput (outputPath))
    {
        // A terminal is refused; any other standard output is streamed.
        if (isatty (STDOUT_FILENO) != 0)
            return "standard output is a terminal; redirect it to a file or a pipe for the WAV";
        stream = true;
        return {};
    }

    const auto file = absolutePath (outputPath);
    struct stat info
    {
    };
    // A name that does not exist yet, a regular file or a directory is not a stream and gets no
    // error here.
    if (stat (file.c_str(), &info) != 0 || S_ISREG (info.st_mode) || S_ISDIR (info.st_mode))
        return {};
    if (S_ISFIFO (info.st_mode) || S_ISCHR (info.st_mode))
    {
        stream = true;
        return {};
    }
    return "the output " + quoted (file) + " is neither a file, a pipe nor a character device";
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

Error StreamOutput::open (const std::string& path, const std::vector<std::uint8_t>& header, std::unique_ptr<StreamOutput>& result)
{
    const auto name = isStandardOutput (path) ? std::string ("standard output") : quoted (absolutePath (path));
    if (isStandardOutput (path))
        result.reset (new StreamOutput (STDOUT_FILENO, false));
    else
    {
        // There is no O_CREAT, so only a name that already exists is opened.
        const int fd = ::open (absolutePath (path).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return "cannot write output " + name + ": " + reason (errno);
        result.reset (new StreamOutput (fd, true));
    }

    // The header goes to position 0 and sets sent to its size, so later rewrites of it are
    // dropped.
    if (! result->write (0, header.data(), header.size()))
        return "cannot write output " + name;
    return {};
}

bool StreamOutput::write (std::int64_t position, const void* data, size_t numBytes)
{
    // Bytes before the end of what was sent are the writer's rewrites of its header and pad;
    // the header sent first already holds their final values. A gap cannot be sent.
    if (writeFailed || position > sent)
    {
        // Once a write fails, every later write fails too.
        writeFailed = true;
        return false;
    }
    // Bytes already sent are skipped. Example: with sent = 44, 100 bytes at position 0 send their
    // last 56 and set sent to 100. A 44-byte rewrite at 0 sends nothing and leaves sent at 44.
    const auto skip = (size_t) std::min<std::int64_t> ((std::int64_t) numBytes, sent - position);
    if (! writeAll (fd, static_cast<const char*> (data) + skip, numBytes - skip))
    {
        writeFailed = true;
        return false;
    }
    sent = std::max (sent, position + (std::int64_t) numBytes);
    return true;
}

//==============================================================================
TemporaryFile::TemporaryFile (const std::string& t)
    : target (t)
{
    // Beside the target: its name, "_temp" and a random number, and its extension.
    const auto folder = parentFolder (target);
    const auto name = fileName (target);
    const auto dot = name.rfind ('.');
    // A leading dot, as in ".state", counts as no extension. "take.wav" becomes "take_temp" plus a
    // hex number plus ".wav".
    const auto stem = dot == std::string::npos || dot == 0 ? name : name.substr (0, dot);
    const auto extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr (dot);
    std::random_device random;
    struct stat info
    {
    };
    do
    {
        char hex[16];
        std::snprintf (hex, sizeof (hex), "%x", (unsigned) random());
        // A root folder gives "/" + name rather than "//" + name. The loop draws again while lstat
        // finds anything under that name, dangling links included.
        tempPath = (folder == "/" ? "" : folder) + "/" + stem + "_temp" + hex + extension;
    } while (lstat (tempPath.c_str(), &info) == 0);
}

TemporaryFile::~TemporaryFile()
{
    if (fd >= 0)
        ::close (fd);
    // replaceTarget clears tempPath, so a renamed file is not unlinked here.
    if (! tempPath.empty())
        ::unlink (tempPath.c_str());
}

Error TemporaryFile::open()
{
    // O_EXCL fails if the name was taken after the constructor chose it. The mode is reduced by
    // the umask.
    fd = ::open (tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror (errno);
    return {};
}

bool TemporaryFile::flushBuffer()
{
    size_t done = 0;
    while (! failed && done < buffer.size())
    {
        // pwrite places the buffer at bufferStart, whatever offset earlier writes left.
        const auto n = ::pwrite (fd, buffer.data() + done, buffer.size() - done, (off_t) (bufferStart + (std::int64_t) done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failed = true;
        else
            done += (size_t) n;
    }
    // The buffer is dropped and bufferStart advances even after a failure; failed stays set, so
    // every later write and close reports it.
    bufferStart += (std::int64_t) buffer.size();
    buffer.clear();
    return ! failed;
}

bool TemporaryFile::write (std::int64_t position, const void* data, std::size_t numBytes)
{
    if (fd < 0 || failed)
        return false;
    constexpr size_t bufferBytes = 1 << 16;
    // A write that does not continue the buffer flushes it and starts a new buffer at its own
    // position. Example: 100 bytes buffered from 0; a write at 100 appends; a rewrite at 0 flushes
    // those 100 bytes first.
    if (position != bufferStart + (std::int64_t) buffer.size())
    {
        if (! flushBuffer())
            return false;
        bufferStart = position;
    }
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    buffer.insert (buffer.end(), bytes, bytes + numBytes);
    if (buffer.size() >= bufferBytes)
        return flushBuffer();
    return true;
}

bool TemporaryFile::close()
{
    if (fd < 0)
        return false;
    // A failed flush sets failed, which the result below reflects.
    flushBuffer();
    if (::close (fd) != 0)
        failed = true;
    fd = -1;
    return ! failed;
}

std::int64_t TemporaryFile::size() const
{
    struct stat info
    {
    };
    // Counts only what has reached the file, not the bytes still buffered. When stat fails, the
    // size is 0.
    return stat (tempPath.c_str(), &info) == 0 ? (std::int64_t) info.st_size : 0;
}

bool TemporaryFile::replaceTarget()
{
    // The temporary file is in the target's folder, so the rename stays within one filesystem.
    if (::rename (tempPath.c_str(), target.c_str()) != 0)
        return false;
    tempPath.clear();
    return true;
}

//==============================================================================
Error writeStateFile (const std::string& target, const std::vector<std::uint8_t>& data)
{
    const auto name = quoted (target);
    // A pipe or character device cannot be renamed over, so it is written straight through.
    if (isSpecialTarget (target))
    {
        const int fd = ::open (target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return "cannot write " + name + ": " + reason (errno);
        const bool ok = writeAll (fd, reinterpret_cast<const char*> (data.data()), data.size());
        ::close (fd);
        return ok ? Error() : "cannot write " + name;
    }

    // Every other target goes through a temporary file, whose destructor removes it on any early
    // return.
    TemporaryFile temp (target);
    if (auto error = temp.open(); ! error.empty())
        return "cannot write " + name + ": " + error;
    if (! temp.write (0, data.data(), data.size()) || ! temp.close())
        return "cannot write " + name;
    if (! temp.replaceTarget())
        return "cannot replace " + name;
    return {};
}

} // namespace tav::render
