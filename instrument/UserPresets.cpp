/*
 * Keeps user presets as files in one folder, each a state block as StateCodec reads and writes it,
 * with the preset's name and category stored as attributes of the root element. Listing reads and
 * checks every plain file in the folder, so a broken file still shows up with the reason it fails.
 * Saving, renaming and importing go through writeNew, which picks a free file name from the preset
 * name. Every write goes through writeFileAtomically, so a file is either wholly old or wholly
 * new. Reads go through readFileLimited, which stops at a byte limit.
 */
#include "instrument/UserPresets.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav
{
namespace
{
// Kept in the state tree itself; readState keeps attributes it does not know, so they survive
// being read and written back.
const char* const nameAttribute = "presetName";
const char* const categoryAttribute = "presetCategory";
const char* const defaultCategory = "User";

std::string errorText (int error)
{
    return std::strerror (error);
}

// A file name the store itself made: no folder part, nothing hidden, no way out of the folder.
bool isPlainFileName (const std::string& file)
{
    // The leading-dot test also refuses "." and "..", so joining dir and file can never name the
    // folder or its parent.
    return ! file.empty() && file.size() <= 255 && file[0] != '.' && file.find ('/') == std::string::npos
           && file.find ('\0') == std::string::npos;
}

// A name as the menu shows it: one line, without control characters, never empty.
std::string cleanName (const std::string& name)
{
    std::string out;
    // Bytes from 0x80 up are kept, so UTF-8 text passes whole; tabs and newlines go with the other
    // control bytes.
    for (const char c : name)
        if ((unsigned char) c >= 0x20 && c != 0x7f)
            out += c;

    const auto first = out.find_first_not_of (' ');
    if (first == std::string::npos)
        return {};
    // Only spaces are trimmed, because the loop above has already dropped every other blank.
    out = out.substr (first, out.find_last_not_of (' ') - first + 1);

    // A name long enough to fill several menus is cut at a character boundary.
    constexpr std::size_t maxBytes = 200;
    if (out.size() > maxBytes)
    {
        auto cut = maxBytes;
        // Steps back over continuation bytes to the character's lead byte. If a two-byte character
        // starts at byte 199, out[200] is a continuation byte, so cut becomes 199 and the whole
        // character is dropped.
        while (cut > 0 && ((unsigned char) out[cut] & 0xc0) == 0x80)
            --cut;
        out.resize (cut);
    }
    return out;
}

std::string parentOf (const std::string& path)
{
    // "presets/a" gives "presets", "/a" gives "/" and "a" gives ".", so the temporary file always
    // has a folder to go in.
    const auto slash = path.find_last_of ('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr (0, slash);
}
} // namespace

std::string readFileLimited (const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out)
{
    // O_NONBLOCK stops the open from waiting on a FIFO; the fstat below then refuses anything that
    // is not a regular file.
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "cannot open " + path + ": " + errorText (errno);

    struct stat info
    {
    };
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return path + " is not a file";
    }

    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            const int error = errno;
            ::close (fd);
            return "cannot read " + path + ": " + errorText (error);
        }
        if (got == 0)
            break;
        // Counts the bytes actually read rather than trusting st_size, so a file that grows while
        // being read is still stopped at the limit.
        if (bytes.size() + (std::size_t) got > limit)
        {
            ::close (fd);
            return path + " is larger than a preset can be";
        }
        bytes.insert (bytes.end(), buffer, buffer + got);
    }

    ::close (fd);
    // On any failure above, out keeps what it held before.
    out = std::move (bytes);
    return {};
}

std::string writeFileAtomically (const std::string& path, const std::vector<std::uint8_t>& bytes, bool replace)
{
    static std::atomic<unsigned> counter { 0 };
    const auto folder = parentOf (path);
    // A hidden name, unique per process by pid and per call by the counter, so list() skips it and
    // O_EXCL never meets a leftover from another writer.
    const auto temp = folder + "/.tavik-" + std::to_string ((long) ::getpid()) + "-" + std::to_string (counter++) + ".tmp";

    const int fd = ::open (temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot write to " + folder + ": " + errorText (errno);

    std::size_t done = 0;
    while (done < bytes.size())
    {
        const auto n = ::write (fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A write that returns 0 makes no progress, so it is reported as a full disk rather
            // than looping forever.
            const int error = n < 0 ? errno : ENOSPC;
            ::close (fd);
            ::unlink (temp.c_str());
            return "cannot write to " + folder + ": " + errorText (error);
        }
        done += (std::size_t) n;
    }

    // The data is flushed before the file gets its final name, so that name never points at a
    // half-written file.
    if (::fsync (fd) != 0 || ::close (fd) != 0)
    {
        const int error = errno;
        ::unlink (temp.c_str());
        return "cannot write to " + folder + ": " + errorText (error);
    }

    if (replace)
    {
        // rename replaces any existing file in one step.
        if (::rename (temp.c_str(), path.c_str()) != 0)
        {
            const int error = errno;
            ::unlink (temp.c_str());
            return "cannot write " + path + ": " + errorText (error);
        }
        return {};
    }

    // A hard link puts the whole file in place only where no file of that name is, in one
    // step: two instances choosing the same new name never overwrite each other.
    if (::link (temp.c_str(), path.c_str()) == 0)
    {
        ::unlink (temp.c_str());
        return {};
    }

    const int error = errno;
    // EPERM, ENOTSUP and EOPNOTSUPP mean the folder's file system does not take hard links; EEXIST
    // means the name is taken. Any other error is final.
    if (error != EEXIST && error != EPERM && error != ENOTSUP && error != EOPNOTSUPP)
    {
        ::unlink (temp.c_str());
        return "cannot write " + path + ": " + errorText (error);
    }

    // A folder without hard links: look first, then rename.
    struct stat info
    {
    };
    if (error == EEXIST || ::lstat (path.c_str(), &info) == 0)
    {
        ::unlink (temp.c_str());
        // The literal text "exists" is the signal writeNew tests for to try the next candidate
        // name.
        return "exists";
    }
    if (::rename (temp.c_str(), path.c_str()) != 0)
    {
        const int renameError = errno;
        ::unlink (temp.c_str());
        return "cannot write " + path + ": " + errorText (renameError);
    }
    return {};
}

std::string UserPresetStore::defaultFolder()
{
    // The data folder named by the environment counts only as an absolute path.
    if (const char* data = std::getenv ("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return std::string (data) + "/tavik/presets";

    const char* home = std::getenv ("HOME");
    // A HOME that is unset or not absolute falls back to the user's password-database entry.
    if (home == nullptr || home[0] != '/')
        if (const auto* entry = ::getpwuid (::getuid()); entry != nullptr)
            home = entry->pw_dir;

    return std::string (home != nullptr ? home : "") + "/.local/share/tavik/presets";
}

UserPresetStore::UserPresetStore (std::string folder)
    : dir (std::move (folder))
{
    // Trailing slashes are stripped, but a lone "/" stays, so dir + "/" + file has exactly one
    // separator.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
}

// Example: "My Pad 2!" builds "My-Pad-2-", and the trailing dash is then dropped to give
// "My-Pad-2". Bytes from 0x80 up are skipped without adding a dash, so "Über" gives "ber".
std::string UserPresetStore::fileStem (const std::string& name)
{
    // Letters, digits and single dashes: a name's separators, dots, spaces and any text
    // outside ASCII (right-to-left marks among it) never reach the file system.
    std::string stem;
    for (const char c : name)
    {
        const auto u = (unsigned char) c;
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
            stem += c;
        else if (u < 0x80 && ! stem.empty() && stem.back() != '-')
            stem += '-';

        // Checked after each character, so a stem never grows past 60 bytes.
        if (stem.size() >= 60)
            break;
    }

    while (! stem.empty() && stem.back() == '-')
        stem.pop_back();
    return stem.empty() ? "preset" : stem;
}

std::string UserPresetStore::ensureFolder() const
{
    std::error_code error;
    std::filesystem::create_directories (dir, error);
    // create_directories reports no error when the folder already exists; is_directory catches a
    // plain file standing at that path.
    if (error || ! std::filesystem::is_directory (dir, error))
        return "cannot make the preset folder " + dir + ": " + (error ? error.message() : "a file of that name is in the way");
    return {};
}

std::vector<UserPreset> UserPresetStore::list() const
{
    std::vector<UserPreset> found;
    std::error_code error;

    // An error while iterating ends the loop and returns the entries found so far, with no error
    // reported.
    for (std::filesystem::directory_iterator it (dir, error), end; ! error && it != end; it.increment (error))
    {
        const auto file = it->path().filename().string();
        if (! isPlainFileName (file))
            continue; // hidden files: the store's temporaries among them

        std::error_code typeError;
        if (it->is_directory (typeError))
            continue;

        found.push_back (entry (file));
    }

    // Readable presets come first, ordered by category, then name, then file name as a tie-break,
    // so the order is fully defined. Unreadable files follow, ordered by file name.
    std::sort (found.begin(), found.end(), [] (const UserPreset& a, const UserPreset& b)
        {
        if (a.readable != b.readable)
            return a.readable;
        if (! a.readable)
            return a.file < b.file;
        if (a.category != b.category)
            return a.category < b.category;
        return a.name != b.name ? a.name < b.name : a.file < b.file; });
    return found;
}

UserPreset UserPresetStore::entry (const std::string& file) const
{
    UserPreset preset;
    preset.file = file;
    StoredState state;
    if (auto why = load (file, state); ! why.empty())
    {
        // A file that fails to load is listed under its file name, with the reason in problem and
        // readable left false.
        preset.name = file;
        preset.problem = why;
        return preset;
    }

    const auto* name = state.tree.attribute (nameAttribute);
    const auto* category = state.tree.attribute (categoryAttribute);
    preset.name = name != nullptr ? cleanName (*name) : std::string();
    if (preset.name.empty())
        preset.name = file.substr (0, file.rfind ('.'));
    preset.category = category != nullptr ? cleanName (*category) : std::string();
    if (preset.category.empty())
        preset.category = defaultCategory;
    preset.readable = true;
    return preset;
}

std::string UserPresetStore::load (const std::string& file, StoredState& out) const
{
    // Checked before joining with dir, so a caller cannot name a file outside the folder.
    if (! isPlainFileName (file))
        return "no preset file is called " + file;

    std::vector<std::uint8_t> bytes;
    if (auto why = readFileLimited (dir + "/" + file, maxFileBytes, bytes); ! why.empty())
        return why;

    if (auto why = readState (bytes.data(), bytes.size(), out); ! why.empty())
        return "not a Tavik preset: " + why;
    return {};
}

std::string UserPresetStore::writeNew (const std::string& name, const std::string& category, StateElement tree, std::string* file)
{
    tree.setAttribute (nameAttribute, name);
    tree.setAttribute (categoryAttribute, category);
    const auto bytes = writeStateTree (tree);
    const auto stem = fileStem (name);

    // Tries stem plus extension, then "-2", "-3" and so on. Only the "exists" result moves on to
    // the next candidate; any other error ends the search at once.
    for (int n = 1; n < 10000; ++n)
    {
        const auto candidate = stem + (n > 1 ? "-" + std::to_string (n) : std::string()) + extension;
        auto why = writeFileAtomically (dir + "/" + candidate, bytes, false);
        if (why == "exists")
            continue;
        if (why.empty() && file != nullptr)
            *file = candidate;
        return why;
    }
    return "the preset folder " + dir + " has too many presets called " + stem;
}

std::string UserPresetStore::save (const std::string& rawName, const std::string& rawCategory,
    const std::vector<std::uint8_t>& block, std::string* file)
{
    const auto name = cleanName (rawName);
    if (name.empty())
        return "a preset needs a name";
    auto category = cleanName (rawCategory);
    if (category.empty())
        category = defaultCategory;

    StoredState state;
    // The block is checked first, and its parsed tree, not the raw bytes, is what gets written, so
    // the name and category attributes can be set on it.
    if (auto why = readState (block.data(), block.size(), state); ! why.empty())
        return "the sound cannot be stored: " + why;

    if (auto why = ensureFolder(); ! why.empty())
        return why;

    // A readable preset with the same cleaned name is overwritten in its own file. This calls
    // list(), which reads every file in the folder on each save.
    for (const auto& existing : list())
    {
        if (existing.readable && existing.name == name)
        {
            state.tree.setAttribute (nameAttribute, name);
            state.tree.setAttribute (categoryAttribute, category);
            if (auto why = writeFileAtomically (dir + "/" + existing.file, writeStateTree (state.tree), true); ! why.empty())
                return why;
            if (file != nullptr)
                *file = existing.file;
            return {};
        }
    }

    return writeNew (name, category, std::move (state.tree), file);
}

std::string UserPresetStore::rename (const std::string& file, const std::string& rawName)
{
    const auto name = cleanName (rawName);
    if (name.empty())
        return "a preset needs a name";

    StoredState state;
    if (auto why = load (file, state); ! why.empty())
        return why;

    const auto* category = state.tree.attribute (categoryAttribute);
    // The category is carried over, falling back to the default when the stored one is missing or
    // cleans to nothing.
    const auto keptCategory = category != nullptr && ! cleanName (*category).empty() ? cleanName (*category) : defaultCategory;

    // Names that differ only in what fileStem drops, such as "My Pad" and "My-Pad", map to the
    // same file, so that file is rewritten in place.
    if (fileStem (name) + extension == file)
    {
        state.tree.setAttribute (nameAttribute, name);
        return writeFileAtomically (dir + "/" + file, writeStateTree (state.tree), true);
    }

    std::string written;
    if (auto why = writeNew (name, keptCategory, std::move (state.tree), &written); ! why.empty())
        return why;

    // The new file is written before the old one is deleted. If the delete fails for any reason
    // other than the file being gone already, the new copy is removed so the preset does not
    // appear twice.
    if (::unlink ((dir + "/" + file).c_str()) != 0 && errno != ENOENT)
    {
        const int error = errno;
        ::unlink ((dir + "/" + written).c_str());
        return "cannot rename " + file + ": " + errorText (error);
    }
    return {};
}

std::string UserPresetStore::remove (const std::string& file)
{
    if (! isPlainFileName (file))
        return "no preset file is called " + file;
    if (::unlink ((dir + "/" + file).c_str()) != 0)
        return "cannot delete " + dir + "/" + file + ": " + errorText (errno);
    return {};
}

std::string UserPresetStore::exportTo (const std::string& file, const std::string& destination) const
{
    StoredState state;
    // load only checks that the file is a valid preset; the export copies the file's own bytes
    // unchanged, and an existing file at the destination is replaced.
    if (auto why = load (file, state); ! why.empty())
        return why;

    std::vector<std::uint8_t> bytes;
    if (auto why = readFileLimited (dir + "/" + file, maxFileBytes, bytes); ! why.empty())
        return why;
    return writeFileAtomically (destination, bytes, true);
}

std::string UserPresetStore::import (const std::string& source, std::string* file)
{
    std::vector<std::uint8_t> bytes;
    if (auto why = readFileLimited (source, maxFileBytes, bytes); ! why.empty())
        return why;

    StoredState state;
    if (auto why = readState (bytes.data(), bytes.size(), state); ! why.empty())
        return source + " is not a Tavik preset: " + why;

    const auto* storedName = state.tree.attribute (nameAttribute);
    auto base = storedName != nullptr ? cleanName (*storedName) : std::string();
    if (base.empty())
    {
        // With no stored name, the source file's name without its folder or extension is used,
        // e.g. "/tmp/Warm Bass.tvk" gives "Warm Bass".
        auto stem = source.substr (source.find_last_of ('/') + 1);
        base = cleanName (stem.substr (0, stem.rfind ('.')));
    }
    if (base.empty())
        base = "Imported";

    const auto* storedCategory = state.tree.attribute (categoryAttribute);
    auto category = storedCategory != nullptr ? cleanName (*storedCategory) : std::string();
    if (category.empty())
        category = defaultCategory;

    if (auto why = ensureFolder(); ! why.empty())
        return why;

    // An imported preset never replaces one the player has: a taken name gets a number.
    const auto existing = list();
    auto taken = [&existing] (const std::string& n)
    { return std::any_of (existing.begin(), existing.end(), [&n] (const UserPreset& p)
          { return p.readable && p.name == n; }); };

    auto name = base;
    // Only readable presets hold names. If "Bass" and "Bass 2" are both taken, the import is named
    // "Bass 3".
    for (int n = 2; taken (name); ++n)
        name = base + " " + std::to_string (n);

    return writeNew (name, category, std::move (state.tree), file);
}

} // namespace tav
