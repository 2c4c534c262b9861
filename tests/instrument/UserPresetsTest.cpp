// The store of the player's presets, in a temporary data folder: names of any kind stay inside
// the folder, damaged files never hide good ones, and writes are whole.

#include "instrument/UserPresets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Each test gets a fresh directory made by mkdtemp. `folder` is the preset folder beneath it,
// which SetUp never creates, so the store must make it itself.
struct UserPresetsTest : testing::Test
{
    fs::path root;
    fs::path folder;

    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer that is
        // read back after the call. A null return means no directory exists, and the test stops
        // there.
        std::string pattern = (fs::temp_directory_path() / "tavik-presets-XXXXXX").string();
        ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
        root = pattern;
        // This mirrors the layout defaultFolder builds under XDG_DATA_HOME, so the environment
        // test can compare against it.
        folder = root / "tavik" / "presets";
    }

    void TearDown() override
    {
        std::error_code error;
        // Owner rights come back first because one test leaves the folder read-only. The
        // error_code overloads keep a missing folder from throwing here.
        fs::permissions (folder, fs::perms::owner_all, error);
        fs::remove_all (root, error);
    }

    // A state block with the cutoff at `cutoff` and every other value at its default.
    static std::vector<std::uint8_t> block (float cutoff)
    {
        // Every slot starts at the table's default, so the only difference between blocks is the
        // cutoff.
        float values[tav::numParams];
        for (int i = 0; i < tav::numParams; ++i)
            values[i] = tav::paramTable()[i].defaultValue;
        values[tav::paramIndex ("cutoff")] = cutoff;
        return tav::writeState (values, 3, nullptr);
    }

    static float cutoffOf (const tav::UserPresetStore& store, const std::string& file)
    {
        tav::StoredState state;
        // An empty string means success, and any other text is the reason. EXPECT is used rather
        // than ASSERT because gtest's ASSERT macros only work in functions returning void.
        EXPECT_EQ (store.load (file, state), "");
        return state.values[tav::paramIndex ("cutoff")];
    }

    // Every entry under the temporary root, so a file written anywhere else shows.
    std::set<std::string> everything() const
    {
        std::set<std::string> paths;
        // Paths are relative to the root, e.g. "tavik/presets/Warm-Pad.tavikpreset", so a stray
        // file anywhere under the root shows.
        for (const auto& entry : fs::recursive_directory_iterator (root))
            paths.insert (fs::relative (entry.path(), root).string());
        return paths;
    }
};

TEST_F (UserPresetsTest, TheFolderComesFromTheEnvironment)
{
    const char* savedData = std::getenv ("XDG_DATA_HOME");
    // setenv may invalidate the pointer getenv returned, so the value is copied before the
    // variable is changed.
    const std::string kept = savedData != nullptr ? savedData : "";

    ::setenv ("XDG_DATA_HOME", root.c_str(), 1);
    EXPECT_EQ (tav::UserPresetStore::defaultFolder(), folder.string());

    // A relative data folder does not count: the home's is used.
    ::setenv ("XDG_DATA_HOME", "relative/data", 1);
    // The home fallback is built from HOME, so both expectations below depend on that variable.
    const std::string home = std::getenv ("HOME");
    EXPECT_EQ (tav::UserPresetStore::defaultFolder(), home + "/.local/share/tavik/presets");

    ::unsetenv ("XDG_DATA_HOME");
    EXPECT_EQ (tav::UserPresetStore::defaultFolder(), home + "/.local/share/tavik/presets");

    // The variable is only restored if it was set before; otherwise the unsetenv above already
    // leaves it as it was.
    if (savedData != nullptr)
        ::setenv ("XDG_DATA_HOME", kept.c_str(), 1);
}

TEST_F (UserPresetsTest, AnyNameIsStoredInsideTheFolderAndListedAsGiven)
{
    struct Case
    {
        std::string name;
        std::string listed; // what the menu shows
    };
    // The listed name is cut to 200 bytes, while the stored file name stays at most 80.
    const std::string longName (500, 'x');
    // clang-format off
    const Case cases[] = {
        { "Warm Pad", "Warm Pad" },
        { "../../outside", "../../outside" },
        { "/etc/passwd", "/etc/passwd" },
        { "a\\b/c", "a\\b/c" },
        { "..", ".." },
        { ".", "." },
        { ".hidden", ".hidden" },
        { "  spaced  ", "spaced" },
        { "two\nlines\ttab", "twolinestab" },
        { longName, std::string (200, 'x') },
        { "\xe2\x80\xae" "fdp.exe", "\xe2\x80\xae" "fdp.exe" },          // right-to-left override
        { "\xd7\xa6\xd7\x9c\xd7\x99\xd7\x9c \xd7\x97\xd7\x9d", "\xd7\xa6\xd7\x9c\xd7\x99\xd7\x9c \xd7\x97\xd7\x9d" }, // Hebrew
        { std::string (199, 'y') + "\xc3\xa9\xc3\xa9", std::string (199, 'y') }, // cut before a split character
    };
    // clang-format on

    tav::UserPresetStore store (folder.string());
    // All cases share one store, so names that come out as the same file name must still get
    // separate files.
    for (const auto& c : cases)
    {
        std::string file;
        // The fourth argument receives the file name chosen inside the folder. The streamed name
        // labels a failure with its case.
        ASSERT_EQ (store.save (c.name, "Pad", block (1234.0f), &file), "") << c.name;
        EXPECT_LE (file.size(), 80u) << c.name;
        // A leading dot would make the file hidden or turn it into "." or "..", and a slash would
        // make it a path rather than a name.
        EXPECT_NE (file[0], '.') << c.name;
        EXPECT_EQ (file.find ('/'), std::string::npos) << c.name;
        EXPECT_TRUE (fs::is_regular_file (folder / file)) << c.name;
        EXPECT_FLOAT_EQ (cutoffOf (store, file), 1234.0f) << c.name;
    }

    // Nothing was written anywhere but the folder, and nothing hidden was left behind.
    for (const auto& path : everything())
        EXPECT_TRUE (path == "tavik" || path == "tavik/presets" || path.rfind ("tavik/presets/", 0) == 0) << path;

    const auto listed = store.list();
    // One entry per case proves that no save overwrote another.
    ASSERT_EQ (listed.size(), std::size (cases));
    // A multiset compares the names without depending on the order list returns them in.
    std::multiset<std::string> names;
    for (const auto& p : listed)
    {
        EXPECT_TRUE (p.readable) << p.file << ": " << p.problem;
        EXPECT_EQ (p.category, "Pad");
        EXPECT_NE (p.file[0], '.');
        names.insert (p.name);
    }
    std::multiset<std::string> expected;
    for (const auto& c : cases)
        expected.insert (c.listed);
    // Names are listed trimmed and without control characters. The last case keeps 199 bytes: the
    // 200th would split the two-byte "é", so the cut moves back to a character boundary.
    EXPECT_EQ (names, expected);
}

TEST_F (UserPresetsTest, DamagedAndForeignFilesAreListedAsUnreadableBesideTheGoodOnes)
{
    tav::UserPresetStore store (folder.string());
    ASSERT_EQ (store.save ("Good One", "Bass", block (300.0f)), "");
    ASSERT_EQ (store.save ("Good Two", "My Own", block (600.0f)), "");

    std::vector<std::uint8_t> whole;
    // The whole valid file is read (limit 1u << 20 = 1048576 bytes) to build the truncated copy
    // below.
    ASSERT_EQ (tav::readFileLimited ((folder / "Good-One.tavikpreset").string(), 1u << 20, whole), "");

    auto put = [this] (const char* file, const std::string& bytes)
    { std::ofstream (folder / file, std::ios::binary) << bytes; };
    put ("empty.tavikpreset", "");
    put ("notes.txt", "a text file that wandered in");
    // The first half of a real preset's bytes.
    put ("half.tavikpreset", std::string (whole.begin(), whole.begin() + (long) whole.size() / 2));
    // The length is passed explicitly because the bytes contain embedded zeros, which the const
    // char* constructor would stop at.
    put ("foreign.tavikpreset", std::string ("VC2!\x10\0\0\0<Other a=\"1\"/>\0", 24));
    // One byte over the store's limit.
    put ("huge.tavikpreset", std::string (tav::UserPresetStore::maxFileBytes + 1, 'x'));
    // Neither list mentions "a folder", so directories are skipped, while the dangling link is
    // listed as unreadable.
    fs::create_directory (folder / "a folder");
    fs::create_symlink ("nowhere", folder / "dangling.tavikpreset");

    const auto listed = store.list();
    std::vector<std::string> readable, unreadable;
    for (const auto& p : listed)
    {
        (p.readable ? readable : unreadable).push_back (p.name);
        // An entry is readable exactly when it has no problem text.
        EXPECT_EQ (p.readable, p.problem.empty()) << p.file;
    }

    // Readable entries show the saved name, and unreadable ones show their file name. "notes.txt"
    // appears too, so files without the preset extension are listed as well.
    EXPECT_EQ (readable, (std::vector<std::string> { "Good One", "Good Two" }));
    EXPECT_EQ (unreadable, (std::vector<std::string> { "dangling.tavikpreset", "empty.tavikpreset", "foreign.tavikpreset",
                               "half.tavikpreset", "huge.tavikpreset", "notes.txt" }));
    // The first two entries are the good presets, each with the category it was saved under, a
    // custom one included.
    EXPECT_EQ (listed[0].category, "Bass");
    EXPECT_EQ (listed[1].category, "My Own");
}

TEST_F (UserPresetsTest, SaveReplacesRenameMovesDeleteRemoves)
{
    tav::UserPresetStore store (folder.string());
    std::string first, again, other;
    ASSERT_EQ (store.save ("Lead Line", "Lead", block (1000.0f), &first), "");
    ASSERT_EQ (store.save ("Lead Line", "Lead", block (2000.0f), &again), "");
    // Saving under an existing name reuses its file.
    EXPECT_EQ (again, first); // the same name replaces
    EXPECT_FLOAT_EQ (cutoffOf (store, first), 2000.0f);

    // Another name that makes the same file name gets a file of its own.
    ASSERT_EQ (store.save ("Lead/Line", "Lead", block (3000.0f), &other), "");
    // The first file still holds 2000, so the clash was resolved by a new file, not by
    // overwriting.
    EXPECT_NE (other, first);
    EXPECT_FLOAT_EQ (cutoffOf (store, first), 2000.0f);
    ASSERT_EQ (store.list().size(), 2u);

    // rename takes the file name and the new display name. The category and values move with it,
    // and the old file is gone.
    ASSERT_EQ (store.rename (first, "Solo"), "");
    auto listed = store.list();
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].name, "Lead/Line");
    EXPECT_EQ (listed[1].name, "Solo");
    EXPECT_EQ (listed[1].category, "Lead");
    EXPECT_FLOAT_EQ (cutoffOf (store, listed[1].file), 2000.0f);
    EXPECT_FALSE (fs::exists (folder / first));

    ASSERT_EQ (store.remove (listed[0].file), "");
    listed = store.list();
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].name, "Solo");

    // Names that reach outside the folder are refused, and nothing outside is touched.
    std::ofstream (root / "keep") << "x";
    // Refusals come back as non-empty reasons.
    EXPECT_NE (store.remove ("../../keep"), "");
    EXPECT_NE (store.rename ("../../keep", "x"), "");
    EXPECT_TRUE (fs::exists (root / "keep"));
    // A name of only spaces trims to nothing and is refused.
    EXPECT_NE (store.save ("   ", "Pad", block (1.0f)), "");
}

TEST_F (UserPresetsTest, ExportAndImportRoundTrip)
{
    tav::UserPresetStore store (folder.string());
    std::string file;
    ASSERT_EQ (store.save ("Shared", "Keys", block (4321.0f), &file), "");

    const auto outside = (root / "sent.tavikpreset").string();
    // exportTo writes a copy to a path outside the folder.
    ASSERT_EQ (store.exportTo (file, outside), "");

    // Into another player's folder: same name, category and sound.
    tav::UserPresetStore theirs ((root / "theirs").string());
    std::string imported;
    // "theirs" does not exist yet, so import has to create it as save does.
    ASSERT_EQ (theirs.import (outside, &imported), "");
    auto listed = theirs.list();
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].name, "Shared");
    EXPECT_EQ (listed[0].category, "Keys");
    EXPECT_FLOAT_EQ (cutoffOf (theirs, imported), 4321.0f);

    // Back into the first folder: the one there stays, the new one is numbered.
    ASSERT_EQ (store.import (outside), "");
    listed = store.list();
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].name, "Shared");
    EXPECT_EQ (listed[1].name, "Shared 2");

    // A plain state block (the standalone's saved state) imports under its file's name.
    const auto plain = block (99.0f);
    // Raw state bytes with no preset wrapper. The name comes from the file stem and the category
    // defaults to "User".
    std::ofstream ((root / "My Song.state").string(), std::ios::binary).write ((const char*) plain.data(), (long) plain.size());
    ASSERT_EQ (store.import ((root / "My Song.state").string(), &imported), "");
    EXPECT_EQ (store.list()[2].name, "My Song");
    EXPECT_EQ (store.list()[2].category, "User");

    // A file that is not a preset is refused with why, and adds nothing.
    std::ofstream (root / "junk") << "junk";
    // Each failure carries its reason, and the count stays at three.
    EXPECT_NE (store.import ((root / "junk").string()).find ("is not a Tavik preset"), std::string::npos);
    EXPECT_NE (store.import ((root / "missing").string()).find ("cannot open"), std::string::npos);
    EXPECT_EQ (store.list().size(), 3u);
}

TEST_F (UserPresetsTest, AFolderThatCannotBeWrittenSaysWhichAndWhy)
{
    // A missing folder is made on the first save and lists nothing before.
    tav::UserPresetStore store (folder.string());
    EXPECT_TRUE (store.list().empty());
    // A missing folder lists as empty rather than as an error, and the first save creates it.
    ASSERT_EQ (store.save ("First", "Init", block (500.0f)), "");

    // A file where the folder should be.
    std::ofstream (root / "blocked") << "x";
    // A regular file sits where a directory of this path must be.
    tav::UserPresetStore blocked ((root / "blocked" / "presets").string());
    EXPECT_TRUE (blocked.list().empty());
    const auto why = blocked.save ("X", "Init", block (1.0f));
    EXPECT_NE (why.find ("cannot make the preset folder " + (root / "blocked" / "presets").string()), std::string::npos) << why;

    // A read-only folder (the administrator writes anywhere, so only others see this).
    if (::geteuid() != 0)
    {
        // With read and search rights but no write, listing still works while creating a file
        // fails.
        fs::permissions (folder, fs::perms::owner_read | fs::perms::owner_exec);
        const auto refused = store.save ("Second", "Init", block (1.0f));
        EXPECT_NE (refused.find ("cannot write to " + folder.string()), std::string::npos) << refused;
        EXPECT_NE (refused.find ("Permission denied"), std::string::npos) << refused;
        // Write rights come back so the list below and TearDown work.
        fs::permissions (folder, fs::perms::owner_all);
    }
    // The refused saves added nothing.
    ASSERT_EQ (store.list().size(), 1u);
    EXPECT_EQ (store.list()[0].name, "First");
}

TEST_F (UserPresetsTest, TwoWritersAtOnceLeaveOnlyWholeFiles)
{
    // Two stores on one folder stand in for two players writing at once.
    tav::UserPresetStore a (folder.string()), b (folder.string());
    ASSERT_EQ (a.save ("Shared", "Pad", block (100.0f)), "");

    std::atomic<bool> done { false };
    std::atomic<int> unreadableSeen { 0 };
    // The reader lists continuously, so any half-written file visible under its final name is
    // counted.
    std::thread reader ([&]
        {
        tav::UserPresetStore r (folder.string());
        while (! done)
            for (const auto& p : r.list())
                if (! p.readable)
                    ++unreadableSeen; });

    // Each of the 60 rounds overwrites "Shared" and saves one of five names of this writer's own.
    auto writer = [] (tav::UserPresetStore& store, float base)
    {
        for (int i = 0; i < 60; ++i)
        {
            EXPECT_EQ (store.save ("Shared", "Pad", block (base + (float) i)), "");
            EXPECT_EQ (store.save ("Own " + std::to_string ((int) base) + " " + std::to_string (i % 5), "Pad", block (base)), "");
        }
    };
    std::thread first (writer, std::ref (a), 1000.0f);
    std::thread second (writer, std::ref (b), 5000.0f);
    first.join();
    second.join();
    done = true;
    reader.join();

    EXPECT_EQ (unreadableSeen.load(), 0);
    const auto listed = a.list();
    for (const auto& p : listed)
        EXPECT_TRUE (p.readable) << p.file << ": " << p.problem;
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator (folder))
        EXPECT_NE (entry.path().filename().string()[0], '.') << entry.path();
    // At least eleven entries: "Shared" plus five own names from each writer.
    EXPECT_GE (listed.size(), 11u);
}
} // namespace
