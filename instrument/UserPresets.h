#pragma once

// The player's own presets: one small file each in the user's data folder
// ($XDG_DATA_HOME/tavik/presets, else ~/.local/share/tavik/presets), shared by every format
// and every instance. A file is the very state block the formats store, its root carrying the
// preset's name and category as two more attributes; a later version may add what it likes,
// and the codec keeps it.
//
// The folder is outside input: any file in it may be damaged, foreign or half-written by a
// crashed program, and is then listed as unreadable beside the others. File names are made
// from the preset's name but never trusted to carry it: only letters, digits and dashes
// survive, so no name reaches outside the folder. Every write goes to a hidden temporary file
// first and is renamed into place, so a reader (or a second instance saving at the same
// moment) sees a whole file or none.

#include "instrument/StateCodec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tav
{

struct UserPreset
{
    std::string file;     // the file's name inside the folder
    std::string name;     // what the menu shows
    std::string category; // one of the factory categories or the player's own
    bool readable = false;
    std::string problem; // why an unreadable file cannot be used (one line)
};

class UserPresetStore
{
public:
    // The folder this user's presets live in, from the environment.
    static std::string defaultFolder();

    explicit UserPresetStore (std::string folder);

    const std::string& folder() const { return dir; }

    // Every file in the folder, readable ones sorted by category and name, unreadable ones
    // after them by file name. A missing folder lists nothing.
    std::vector<UserPreset> list() const;

    // One file of the folder as list() shows it: its name and category, or why it cannot be
    // used.
    UserPreset entry (const std::string& file) const;

    // Each call below returns an empty string on success, otherwise one line saying what
    // went wrong; nothing in the folder has changed then.

    // Stores a state block (as a format writes it) under a name and category. A preset of
    // the same name is replaced; `file` receives the file's name.
    std::string save (const std::string& name, const std::string& category, const std::vector<std::uint8_t>& block,
        std::string* file = nullptr);

    // Reads a preset's state.
    std::string load (const std::string& file, StoredState& out) const;

    std::string rename (const std::string& file, const std::string& newName);
    std::string remove (const std::string& file);

    // Writes a preset's file elsewhere, as it stands.
    std::string exportTo (const std::string& file, const std::string& destination) const;

    // Adds a preset file from elsewhere; one whose name is taken gets a number after it.
    // `file` receives the new file's name.
    std::string import (const std::string& source, std::string* file = nullptr);

    // The largest preset file read: a state is about 2 kB.
    static constexpr std::size_t maxFileBytes = 1u << 20;

    // The file name for a preset's name, before a number makes it unique.
    static std::string fileStem (const std::string& name);

    static constexpr const char* extension = ".tavikpreset";

private:
    std::string dir;

    std::string ensureFolder() const;
    std::string writeNew (const std::string& name, const std::string& category, StateElement tree, std::string* file);
};

// Reads at most `limit` bytes of a file; an empty string, or why not.
std::string readFileLimited (const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out);

// Writes a whole file through a temporary beside it; with `replace` false an existing file of
// that name is left alone and the call fails with "exists".
std::string writeFileAtomically (const std::string& path, const std::vector<std::uint8_t>& bytes, bool replace);

} // namespace tav
