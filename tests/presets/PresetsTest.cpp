/*
 * Checks the preset bank against the parameter table and the category list: its size and order,
 * the count in each category, the names, the ids and ranges of every entry, and spot values from
 * chosen presets. The helpers resolve a preset the way applying it would: a parameter keeps its
 * table default unless the preset lists it, and a later entry overrides an earlier one. Categories
 * come as an array of C strings closed by a null pointer. The bank is one vector reached through
 * presets(), so the tests compare addresses as well as contents.
 */
#include "presets/Presets.h"
#include "plugin/ParamTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Counts the entries of the category array before its null terminator; the nine tabled names give
// 9.
int numCategories()
{
    int n = 0;
    while (tav::presetCategories()[n] != nullptr)
        ++n;
    return n;
}

// The value a preset gives parameter `id` when applied: the last matching entry, else the default.
float appliedValue (const tav::Preset& preset, const char* id)
{
    // Row of id in the parameter table; callers pass only ids taken from the table or from the
    // tabled cases.
    const int row = tav::paramIndex (id);
    float value = tav::paramTable()[row].defaultValue;

    // Walks every entry without stopping at the first match, so when two entries share an id the
    // later one wins.
    for (const auto& [pid, v] : preset.params)
        if (std::strcmp (pid, id) == 0)
            value = v;

    return value;
}

// Linear search by exact name that returns a pointer into the bank, so callers can compare it with
// &bank[i] rather than by content.
const tav::Preset* findPreset (const char* name)
{
    for (const auto& p : tav::presets())
        if (std::strcmp (p.name, name) == 0)
            return &p;

    return nullptr;
}

} // namespace

// Run first in its own process under ctest: the bank is built by whichever thread gets there
// first, and every caller must see the same, complete object.
TEST (PresetBank, ConcurrentFirstCallsSeeOneCompleteBank)
{
    constexpr int numThreads = 8;
    // Each thread writes only its own slot, and the joins below order those writes before the
    // checks, so the vectors need no lock.
    std::vector<const std::vector<tav::Preset>*> seen (numThreads, nullptr);
    std::vector<size_t> sizes (numThreads, 0);
    std::vector<std::thread> threads;

    for (int t = 0; t < numThreads; ++t)
        threads.emplace_back ([t, &seen, &sizes]
            {
                                  const auto& bank = tav::presets();
                                  seen[(size_t) t] = &bank;
                                  sizes[(size_t) t] = bank.size(); });

    for (auto& th : threads)
        th.join();

    for (int t = 0; t < numThreads; ++t)
    {
        // The same address on every thread means the bank was built once; the size check catches a
        // thread that saw it half filled.
        EXPECT_EQ (seen[(size_t) t], &tav::presets());
        EXPECT_EQ (sizes[(size_t) t], 32u);
    }
}

TEST (PresetBank, CategoriesAreTheNineInDisplayOrder)
{
    const std::vector<std::string> expected { "Init", "Bass", "Pad", "Strings", "Brass", "Keys", "Lead", "Arp", "FX" };
    ASSERT_EQ (numCategories(), (int) expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (tav::presetCategories()[i], expected[i]);

    // The category array is one fixed object, so two calls give the same pointer.
    EXPECT_EQ (tav::presetCategories(), tav::presetCategories());
}

TEST (PresetBank, SortedByCategoryWithTheTabledCounts)
{
    const auto& bank = tav::presets();
    ASSERT_EQ (bank.size(), 32u);

    // Presets per category in display order; they add up to the bank's 32, which puts each
    // category at a fixed range: Init at 0, Bass 1 to 5, Pad 6 to 10, Strings 11 to 14, Brass 15
    // to 17, Keys 18 to 21, Lead 22 to 24, Arp 25 to 28, FX 29 to 31.
    const int expectedCounts[] = { 1, 5, 5, 4, 3, 4, 3, 4, 3 };
    const int n = numCategories();
    ASSERT_EQ (n, 9);

    // Listing the presets category by category, in display order, must give the bank order.
    std::vector<const tav::Preset*> listed;

    for (int c = 0; c < n; ++c)
    {
        int count = 0;

        for (const auto& p : bank)
        {
            if (std::strcmp (p.category, tav::presetCategories()[c]) == 0)
            {
                listed.push_back (&p);
                ++count;
            }
        }

        EXPECT_EQ (count, expectedCounts[c]) << tav::presetCategories()[c];
    }

    // A preset whose category matches none of the nine is never listed, so the list comes out
    // shorter than the bank.
    ASSERT_EQ (listed.size(), bank.size()) << "a preset has a category outside the list";

    for (size_t i = 0; i < bank.size(); ++i)
        EXPECT_EQ (listed[i], &bank[i]) << "preset " << i << " is out of category order";
}

TEST (PresetBank, NamesAreUniqueAndNonEmpty)
{
    std::set<std::string> names;

    for (const auto& p : tav::presets())
    {
        ASSERT_NE (p.name, nullptr);
        EXPECT_GT (std::strlen (p.name), 0u);
        EXPECT_TRUE (names.insert (p.name).second) << "duplicate name " << p.name;

        // Every character must be printable ASCII, codes 32 to 126.
        for (const char* c = p.name; *c != 0; ++c)
            EXPECT_TRUE ((unsigned char) *c >= 32 && (unsigned char) *c < 127) << p.name;
    }
}

TEST (PresetBank, EveryEntryIsAKnownIdOnceWithAValueInRange)
{
    const auto* table = tav::paramTable();

    for (const auto& p : tav::presets())
    {
        std::set<std::string> ids;

        for (const auto& [id, value] : p.params)
        {
            const int row = tav::paramIndex (id);
            // paramIndex gives a negative row for an id that is not in the table; ASSERT stops the
            // test before that row is used to index the table.
            ASSERT_GE (row, 0) << p.name << ": unknown id " << id;
            EXPECT_TRUE (ids.insert (id).second) << p.name << ": " << id << " listed twice";

            const auto& info = table[row];
            EXPECT_TRUE (std::isfinite (value)) << p.name << ": " << id;
            EXPECT_GE (value, info.minValue) << p.name << ": " << id;
            EXPECT_LE (value, info.maxValue) << p.name << ": " << id;

            // Parameters with a choice list take an index, so the value must be whole: 2.0 passes,
            // 2.5 does not.
            if (info.choices != nullptr)
            {
                EXPECT_EQ (value, std::floor (value)) << p.name << ": choice " << id << " is not whole";
            }
        }
    }
}

TEST (PresetBank, HoldBendAndBendToFilterAreNeverListed)
{
    for (const auto& p : tav::presets())
        for (const auto& entry : p.params)
            for (const char* id : { "arphold", "bend", "bendvcf" })
                EXPECT_STRNE (entry.first, id) << p.name;
}

TEST (PresetBank, InitIsFirstAndEmpty)
{
    const auto& init = tav::presets().front();
    EXPECT_STREQ (init.name, "Init");
    EXPECT_STREQ (init.category, "Init");
    EXPECT_TRUE (init.params.empty());

    // With no entries, appliedValue falls back to the default for every row, so Init must
    // reproduce the whole table.
    for (int r = 0; r < tav::numParams; ++r)
        EXPECT_EQ (appliedValue (init, tav::paramTable()[r].id), tav::paramTable()[r].defaultValue);
}

// Spot checks of the data against the sound designers' table: one preset per category, with
// entries from the start, the middle and the end of each list, and parameters left to default.
TEST (PresetBank, SpotChecksOfTabledValues)
{
    struct Case
    {
        int index;
        const char* name;
        const char* category;
        size_t numEntries;
        std::vector<std::pair<const char*, float>> values; // as applied, listed or default
    };

    // Indexes follow the category ranges above, for example 27 lies in Arp's 25 to 28; values are
    // compared as exact floats, so they must equal the literals in the bank.
    const Case cases[] = {
        { 1, "Pocket Bass", "Bass", 14, { { "range", 0.0f }, { "sub", 0.6f }, { "cutoff", 380.0f }, { "ea", 0.001f }, { "volume", -1.0f }, { "pwm", 0.4f } } },
        { 10, "Midnight Choir", "Pad", 17, { { "lrate", 5.5f }, { "noise", 0.08f }, { "fkey", 0.8f }, { "olfo", 0.12f }, { "ldelay", 0.6f }, { "volume", -10.0f }, { "rdecay", 2.0f } } },
        { 13, "Cello Dusk", "Strings", 14, { { "range", 0.0f }, { "cutoff", 1300.0f }, { "lrate", 5.0f }, { "rmix", 0.25f }, { "pulse", 1.0f } } },
        { 16, "Stab City", "Brass", 14, { { "pwm", 0.3f }, { "pwmsrc", 1.0f }, { "ea", 0.001f }, { "chorus", 2.0f }, { "volume", -1.0f } } },
        { 19, "Toy Organ", "Keys", 11, { { "range", 2.0f }, { "pwm", 0.0f }, { "vca", 1.0f }, { "chorus", 3.0f }, { "volume", -11.0f } } },
        { 22, "Teen Movie Lead", "Lead", 15, { { "glide", 0.05f }, { "dmix", 0.3f }, { "dsync", 3.0f }, { "volume", 0.0f }, { "ea", 0.005f } } },
        { 27, "Falling Stars", "Arp", 16, { { "arp", 2.0f }, { "arprate", 4.0f }, { "arprange", 2.0f }, { "hpf", 0.4f }, { "dsync", 4.0f }, { "volume", 3.0f } } },
        { 30, "Space Siren", "FX", 11, { { "saw", 1.0f }, { "olfo", 1.0f }, { "lrate", 0.5f }, { "dsync", 0.0f }, { "dfb", 0.55f }, { "volume", -4.0f }, { "reso", 0.2f }, { "ea", 0.005f }, { "rmix", 0.0f } } },
        { 31, "Laser Tom", "FX", 16, { { "noise", 0.2f }, { "reso", 0.85f }, { "envpol", 1.0f }, { "rmix", 0.3f }, { "volume", 0.0f } } },
    };

    const auto& bank = tav::presets();

    for (const auto& c : cases)
    {
        // Every index in the cases is below the bank's 32 presets.
        const auto& p = bank[(size_t) c.index];
        EXPECT_STREQ (p.name, c.name);
        EXPECT_STREQ (p.category, c.category) << c.name;
        EXPECT_EQ (p.params.size(), c.numEntries) << c.name;

        for (const auto& [id, v] : c.values)
            EXPECT_EQ (appliedValue (p, id), v) << c.name << ": " << id;
    }

    // Bank positions 5 and 29 are the last Bass preset and the first FX preset.
    EXPECT_EQ (findPreset ("Squelch Bass"), &bank[5]);
    EXPECT_EQ (findPreset ("Ocean Wind"), &bank[29]);
}

// Every preset must differ from the defaults somewhere: a preset equal to Init would be a
// silently dropped row.
TEST (PresetBank, EveryPresetButInitChangesTheSound)
{
    const auto& bank = tav::presets();

    for (size_t i = 1; i < bank.size(); ++i)
    {
        // Counts the parameters whose applied value differs from their default; one such parameter
        // is enough to pass.
        int changed = 0;

        for (int r = 0; r < tav::numParams; ++r)
            if (appliedValue (bank[i], tav::paramTable()[r].id) != tav::paramTable()[r].defaultValue)
                ++changed;

        EXPECT_GT (changed, 0) << bank[i].name;
    }
}
