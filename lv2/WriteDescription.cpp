// Writes the LV2 bundle's Turtle files from the parameter table and the preset bank, so the
// description can never drift from the plug-in:
//
//   tavik-lv2-description <bundle-dir> <binary-file-name> [<editor-binary-file-name>]
//
// manifest.ttl names the plug-in, its editor and its presets, tavik.ttl describes the ports
// and the editor, presets.ttl holds the 32 factory presets as port values.

#include "lv2/Ports.h"
#include "presets/Presets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

using namespace tav;
using namespace tav::lv2;

// The same prefix header opens each of the three files, so every file can use any of these
// prefixes.
const char* const prefixes = "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
                             "@prefix bufs:  <http://lv2plug.in/ns/ext/buf-size#> .\n"
                             "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                             "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
                             "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                             "@prefix midi:  <http://lv2plug.in/ns/ext/midi#> .\n"
                             "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
                             "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
                             "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
                             "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                             "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                             "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                             "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                             "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                             "@prefix time:  <http://lv2plug.in/ns/ext/time#> .\n"
                             "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
                             "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                             "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
                             "@prefix xsd:   <http://www.w3.org/2001/XMLSchema#> .\n\n";

// A Turtle decimal that reads back as the same float (never exponent notation, which
// Turtle would take as a double of another kind).
std::string number (float v)
{
    char buffer[64];
    // Tries 0 to 12 decimals and keeps the first that parses back to the same float: 0.35f fails
    // as "0" and "0.3" and is kept as "0.35". If none matches, the buffer keeps the 12-decimal
    // form.
    for (int decimals = 0; decimals <= 12; ++decimals)
    {
        std::snprintf (buffer, sizeof buffer, "%.*f", decimals, (double) v);
        if ((float) std::strtod (buffer, nullptr) == v)
            break;
    }
    std::string s = buffer;
    // A number written without a dot would read as a Turtle integer, so 1.0f becomes "1.0" rather
    // than "1".
    if (s.find ('.') == std::string::npos)
        s += ".0";
    return s;
}

std::string quoted (const std::string& text)
{
    std::string out = "\"";
    // Only the double quote and the backslash are escaped; every other character is copied
    // unchanged.
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string lowerCase (std::string s)
{
    // Only ASCII capitals are changed.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
    return s;
}

// Group, bank, UI and preset URIs all hang off the plug-in URI. Preset numbers start at 1, so
// index 0 gives ":preset1". The manifest and presets.ttl both build their preset URIs here, so the
// two files name the same presets.
std::string groupUri (const char* section) { return std::string ("<") + pluginUri + "#" + lowerCase (section) + ">"; }
std::string bankUri (const char* category) { return std::string ("<") + pluginUri + ":bank-" + lowerCase (category) + ">"; }
std::string uiUri() { return std::string ("<") + pluginUri + ":UI>"; }
std::string presetUri (std::size_t index) { return std::string ("<") + pluginUri + ":preset" + std::to_string (index + 1) + ">"; }

// The names hosts list the ports by. A generic host shows a port's name without its group
// (automation lanes, menus of controls), so each names its control on its own, in the words
// of its tooltip; the editor keeps its short labels under the section captions.
struct PortName
{
    const char* id;
    const char* name;
};

// Looked up by id, so the order of these entries does not matter, and an entry whose id is in no
// table row is never used.
constexpr PortName portNames[] = {
    { "lrate", "LFO rate" },
    { "ldelay", "LFO delay" },
    { "range", "Octave" },
    { "olfo", "Vibrato" },
    { "pwm", "Pulse width" },
    { "pwmsrc", "Pulse width source" },
    { "pulse", "Pulse wave" },
    { "saw", "Sawtooth wave" },
    { "sub", "Sub-octave square" },
    { "noise", "Noise" },
    { "hpf", "High-pass" },
    { "cutoff", "Cutoff" },
    { "reso", "Resonance" },
    { "envpol", "Filter envelope polarity" },
    { "fenv", "Filter envelope amount" },
    { "flfo", "Filter LFO" },
    { "fkey", "Filter key follow" },
    { "ea", "Attack" },
    { "ed", "Decay" },
    { "es", "Sustain" },
    { "er", "Release" },
    { "vca", "Amp mode" },
    { "vel", "Velocity" },
    { "chorus", "Chorus" },
    { "volume", "Volume" },
    { "arp", "Arpeggiator" },
    { "arprange", "Arp octaves" },
    { "arprate", "Arp rate" },
    { "arphold", "Arp hold" },
    { "bend", "Bend range" },
    { "bendvcf", "Bend to cutoff" },
    { "glide", "Glide" },
    { "drift", "Pitch drift" },
    { "dmix", "Echo" },
    { "dsync", "Echo time" },
    { "dfb", "Echo repeats" },
    { "rmix", "Reverb" },
    { "rdecay", "Reverb size" },
};

// A row without a port name of its own: the description is not written, so a new parameter
// never reaches hosts unnamed.
const char* portNameOf (const ParamInfo& row)
{
    // A linear search by id; it returns the first entry that matches.
    for (const auto& p : portNames)
        if (std::strcmp (p.id, row.id) == 0)
            return p.name;
    return nullptr;
}

const char* unitFor (const ParamInfo& row)
{
    // Rows whose unit is not one of these four get no units:unit line at all.
    if (std::strcmp (row.unit, "Hz") == 0)
        return "units:hz";
    if (std::strcmp (row.unit, "s") == 0)
        return "units:s";
    if (std::strcmp (row.unit, "dB") == 0)
        return "units:db";
    if (std::strcmp (row.unit, "st") == 0)
        return "units:semitone12TET";
    // The "%" rows hold amounts from 0 to 1: a percent unit would show 0.35 as "0.35 %".
    return nullptr;
}

void writeControlPort (std::ostream& os, int index, const ParamInfo& row)
{
    // main has checked every row for a port name before any file is written, so portNameOf never
    // returns null here. The port's bracket is left open for the caller to close.
    os << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
       << "\t\tlv2:index " << index << " ;\n"
       << "\t\tlv2:symbol " << quoted (row.id) << " ;\n"
       << "\t\tlv2:name " << quoted (portNameOf (row)) << " ;\n"
       << "\t\trdfs:comment " << quoted (row.help) << " ;\n"
       << "\t\tpg:group " << groupUri (row.section) << " ;\n"
       << "\t\tlv2:default " << number (row.defaultValue) << " ;\n"
       << "\t\tlv2:minimum " << number (row.minValue) << " ;\n"
       << "\t\tlv2:maximum " << number (row.maxValue);

    if (const char* unit = unitFor (row))
        os << " ;\n\t\tunits:unit " << unit;

    if (row.choices != nullptr)
    {
        // Only the exact choice list "OFF|ON" is marked toggled; any other choice list becomes an
        // enumeration.
        const bool onOff = std::strcmp (row.choices, "OFF|ON") == 0;
        os << " ;\n\t\tlv2:portProperty lv2:integer , " << (onOff ? "lv2:toggled" : "lv2:enumeration");

        std::stringstream labels (row.choices);
        std::string label;
        int k = 0;
        // Each label's value is minValue plus its position: choices "A|B|C" with a minimum of 0
        // get the values 0, 1 and 2.
        while (std::getline (labels, label, '|'))
        {
            os << (k == 0 ? " ;\n\t\tlv2:scalePoint " : " ,\n\t\t\t") << "[ rdfs:label " << quoted (label)
               << " ; rdf:value " << number (row.minValue + (float) k) << " ]";
            ++k;
        }
    }
    else if (std::strcmp (row.unit, "st") == 0)
    {
        os << " ;\n\t\tlv2:portProperty lv2:integer";
    }
    else if (row.centre > 0.0f && row.minValue > 0.0f)
    {
        // Rows whose middle sits well below the arithmetic middle are heard logarithmically.
        os << " ;\n\t\tlv2:portProperty pprops:logarithmic";
    }

    // Every property list ends with " ;", which the caller's closing bracket completes.
    os << " ;\n";
}

// The writers receive only a stream, so main sets these globals before any of them runs.
const char* binaryName = "";
const std::string version = TAVIK_VERSION;
// Filled by main from the second and third numbers of the version.
int minorVersion = 0, microVersion = 0;
const char* editorBinaryName = nullptr;

void writePlugin (std::ostream& os)
{
    const auto* table = paramTable();
    os << prefixes;

    // The UI node and every reference to it are written only when main was given an editor binary
    // name.
    if (editorBinaryName != nullptr)
        os << uiUri() << "\n\ta ui:X11UI ;\n"
           << "\tlv2:requiredFeature urid:map , ui:idleInterface , ui:parent ;\n"
           << "\tlv2:optionalFeature ui:resize ;\n"
           << "\tlv2:extensionData ui:idleInterface ;\n"
           // The level lamp follows the peak port, the program box the program port.
           << "\tui:portNotification [ ui:plugin <" << pluginUri << "> ; lv2:symbol \"peak\" ; ui:protocol ui:floatProtocol ] ,\n"
           << "\t\t[ ui:plugin <" << pluginUri << "> ; lv2:symbol \"program\" ; ui:protocol ui:floatProtocol ] ,\n"
           << "\t\t[ ui:plugin <" << pluginUri << "> ; lv2:symbol \"notify\" ; ui:protocol atom:eventTransfer ] .\n\n";

    // A group is written whenever a row's section differs from the previous row's, so there is one
    // group per run of consecutive rows with the same section.
    const char* lastSection = "";
    for (int i = 0; i < numParams; ++i)
    {
        if (std::strcmp (table[i].section, lastSection) == 0)
            continue;
        lastSection = table[i].section;
        os << groupUri (lastSection) << "\n\ta pg:Group ;\n\tlv2:symbol " << quoted (lowerCase (lastSection))
           << " ;\n\tlv2:name " << quoted (lastSection) << " .\n\n";
    }

    // The stereo output group is named by both audio ports and by pg:mainOutput.
    os << "<" << pluginUri << "#out>\n\ta pg:StereoGroup , pg:OutputGroup ;\n\tlv2:symbol \"out\" ;\n\tlv2:name \"Output\" .\n\n";

    os << "<" << pluginUri << ">\n"
       << "\ta lv2:Plugin , lv2:InstrumentPlugin , doap:Project ;\n"
       << "\tdoap:name \"Tavik\" ;\n"
       << "\tdoap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n"
       // Hosts show the maker's name, e-mail and website from here.
       << "\tdoap:maintainer [\n\t\tfoaf:name \"Tavik\" ;\n\t\tfoaf:mbox <mailto:info@tavik.org> ;\n"
       << "\t\tfoaf:homepage <https://tavik.org>\n\t] ;\n"
       << "\trdfs:comment \"An eight-voice polyphonic subtractive synthesizer.\" ;\n"
       // The product's version: hosts show the release, and compare minor and micro
       // versions to pick the newest of two bundles of the same plug-in.
       << "\tdoap:release [ doap:revision " << quoted (version) << " ] ;\n"
       << "\tlv2:minorVersion " << minorVersion << " ;\n\tlv2:microVersion " << microVersion << " ;\n"
       // The longest block is taken from the options when the host gives it; without them a
       // generous length serves, and longer blocks are rendered in pieces.
       << "\tlv2:requiredFeature urid:map ;\n"
       << "\tlv2:optionalFeature lv2:hardRTCapable , bufs:boundedBlockLength , opts:options ;\n"
       << "\topts:supportedOption bufs:maxBlockLength ;\n"
       << "\tlv2:extensionData state:interface ;\n"
       << "\tpg:mainOutput <" << pluginUri << "#out> ;\n"
       << (editorBinaryName != nullptr ? "\tui:ui " + uiUri() + " ;\n" : std::string())
       << "\tlv2:port [\n";

    // Each control port is closed and the next blank node opened right after it. The last port,
    // notify, closes the list with "] .".
    for (int i = 0; i < numParams; ++i)
    {
        writeControlPort (os, i, table[i]);
        os << "\t] , [\n";
    }

    // The port index comes from the Port enum, so it always follows the last parameter port.
    os << "\t\ta lv2:InputPort , atom:AtomPort ;\n"
       << "\t\tatom:bufferType atom:Sequence ;\n"
       << "\t\tatom:supports midi:MidiEvent , time:Position , patch:Message ;\n"
       << "\t\tlv2:designation lv2:control ;\n"
       << "\t\tlv2:index " << midiInPort << " ;\n"
       << "\t\tlv2:symbol \"in\" ;\n"
       << "\t\tlv2:name \"In\" ;\n"
       << "\t] , [\n";

    // The left port gets the symbol audio_out_1 and the right port audio_out_2, each with its own
    // channel designation.
    for (const auto port : { leftOutPort, rightOutPort })
    {
        const bool left = port == leftOutPort;
        os << "\t\ta lv2:OutputPort , lv2:AudioPort ;\n"
           << "\t\tlv2:index " << port << " ;\n"
           << "\t\tlv2:symbol \"audio_out_" << (left ? 1 : 2) << "\" ;\n"
           << "\t\tlv2:name \"" << (left ? "Left" : "Right") << "\" ;\n"
           << "\t\tpg:group <" << pluginUri << "#out> ;\n"
           << "\t\tlv2:designation pg:" << (left ? "left" : "right") << " ;\n"
           << "\t] , [\n";
    }

    os << "\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
       << "\t\tlv2:index " << peakPort << " ;\n"
       << "\t\tlv2:symbol \"peak\" ;\n"
       << "\t\tlv2:name \"Output peak\" ;\n"
       << "\t\trdfs:comment \"The highest output level of the last block, for a level lamp.\" ;\n"
       << "\t\tlv2:default 0.0 ;\n\t\tlv2:minimum 0.0 ;\n\t\tlv2:maximum 1.0 ;\n"
       << "\t] , [\n";

    // The program a preset, a restored state or the editor selected last, by its bank
    // number; a generic host shows the preset's name.
    const auto& bank = presets();
    os << "\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
       << "\t\tlv2:index " << programPort << " ;\n"
       << "\t\tlv2:symbol \"program\" ;\n"
       << "\t\tlv2:name \"Program\" ;\n"
       << "\t\trdfs:comment \"The factory program selected last.\" ;\n"
       << "\t\tlv2:default 0.0 ;\n\t\tlv2:minimum 0.0 ;\n\t\tlv2:maximum " << number ((float) bank.size() - 1.0f) << " ;\n"
       << "\t\tlv2:portProperty lv2:integer , lv2:enumeration";

    // One scale point for each program, labelled with the preset's name and valued by its bank
    // index.
    for (std::size_t p = 0; p < bank.size(); ++p)
        os << (p == 0 ? " ;\n\t\tlv2:scalePoint " : " ,\n\t\t\t") << "[ rdfs:label " << quoted (bank[p].name)
           << " ; rdf:value " << number ((float) p) << " ]";

    os << " ;\n\t] , [\n";

    os << "\t\ta lv2:OutputPort , atom:AtomPort ;\n"
       << "\t\tatom:bufferType atom:Sequence ;\n"
       << "\t\tatom:supports patch:Message ;\n"
       << "\t\tlv2:designation lv2:control ;\n"
       << "\t\tlv2:index " << notifyPort << " ;\n"
       << "\t\tlv2:symbol \"notify\" ;\n"
       << "\t\tlv2:name \"Notify\" ;\n"
       << "\t\trdfs:comment \"The controller map, for the editor.\" ;\n"
       << "\t] .\n";
}

// Declares the program property first, then a bank for each category, then one preset for each
// bank entry, which carries both its port values and its program number.
void writePresets (std::ostream& os)
{
    const auto* table = paramTable();
    const auto& bank = presets();
    os << prefixes;

    os << "<" << programUri << ">\n\ta rdf:Property ;\n\trdfs:label \"program\" ;\n"
       << "\trdfs:comment \"The number of the factory program a preset selects.\" ;\n\trdfs:range xsd:int .\n\n";

    // presetCategories is walked until its null entry.
    for (auto* c = presetCategories(); *c != nullptr; ++c)
        os << bankUri (*c) << "\n\ta pset:Bank ;\n\trdfs:label " << quoted (*c) << " .\n\n";

    for (std::size_t p = 0; p < bank.size(); ++p)
    {
        const auto& preset = bank[p];
        os << presetUri (p) << "\n"
           << "\ta pset:Preset ;\n"
           << "\tlv2:appliesTo <" << pluginUri << "> ;\n"
           << "\trdfs:label " << quoted (preset.name) << " ;\n"
           << "\trdfs:comment " << quoted (preset.category) << " ;\n"
           << "\tpset:bank " << bankUri (preset.category) << " ;\n"
           // The program number, so a saved song remembers which preset was chosen.
           << "\tstate:state [ <" << programUri << "> \"" << p << "\"^^xsd:int ] ;\n"
           << "\tlv2:port ";

        // Every parameter gets a value, and parameters a preset leaves out get the table default.
        // If an id appears twice in a preset, the later value wins.
        for (int i = 0; i < numParams; ++i)
        {
            float value = table[i].defaultValue;
            for (const auto& [id, v] : preset.params)
                if (std::strcmp (id, table[i].id) == 0)
                    value = v;

            os << (i == 0 ? "" : " , ") << "[ lv2:symbol " << quoted (table[i].id) << " ; pset:value " << number (value) << " ]";
        }

        os << " .\n\n";
    }
}

// The manifest names only the plug-in, the editor and the presets, and points to tavik.ttl and
// presets.ttl for their details.
void writeManifest (std::ostream& os)
{
    os << prefixes
       << "<" << pluginUri << ">\n"
       << "\ta lv2:Plugin , lv2:InstrumentPlugin , doap:Project ;\n"
       << "\tlv2:binary <" << binaryName << "> ;\n"
       << "\trdfs:seeAlso <tavik.ttl> .\n\n";

    if (editorBinaryName != nullptr)
        os << uiUri() << "\n\ta ui:X11UI ;\n\tui:binary <" << editorBinaryName << "> ;\n\trdfs:seeAlso <tavik.ttl> .\n\n";

    for (std::size_t p = 0; p < presets().size(); ++p)
        os << presetUri (p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo <" << pluginUri << "> ;\n"
           << "\trdfs:label " << quoted (presets()[p].name) << " ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
}

bool writeFile (const std::string& path, void (*write) (std::ostream&))
{
    // Truncating means a rerun replaces the old file rather than appending to it.
    std::ofstream file (path, std::ios::binary | std::ios::trunc);
    write (file);
    file.close();
    // fail is checked after close, so a file that could not be opened, written or closed is
    // reported.
    return ! file.fail();
}

} // namespace

int main (int argc, char** argv)
{
    // A wrong argument count exits with 2; every other error exits with 1.
    if (argc != 3 && argc != 4)
    {
        std::fprintf (stderr, "usage: %s <bundle-dir> <binary-file-name> [<editor-binary-file-name>]\n", argv[0]);
        return 2;
    }

    // The version's second and third numbers ("1.0.0").
    if (std::sscanf (version.c_str(), "%*d.%d.%d", &minorVersion, &microVersion) != 2)
    {
        std::fprintf (stderr, "tavik-lv2-description: the version %s is not major.minor.micro\n", version.c_str());
        return 1;
    }

    // Checked before anything is written, so a parameter without a port name leaves no file
    // created or changed.
    for (int i = 0; i < numParams; ++i)
        if (portNameOf (paramTable()[i]) == nullptr)
        {
            std::fprintf (stderr, "tavik-lv2-description: the parameter %s has no port name\n", paramTable()[i].id);
            return 1;
        }

    const std::string dir = argv[1];
    binaryName = argv[2];
    editorBinaryName = argc == 4 ? argv[3] : nullptr;

    // The && stops at the first failed file, so the files written before it stay on disk.
    const bool ok = writeFile (dir + "/manifest.ttl", writeManifest)
                    && writeFile (dir + "/tavik.ttl", writePlugin)
                    && writeFile (dir + "/presets.ttl", writePresets);

    if (! ok)
    {
        std::fprintf (stderr, "tavik-lv2-description: cannot write the description into %s\n", dir.c_str());
        return 1;
    }

    return 0;
}
