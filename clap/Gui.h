#pragma once

// What the CLAP plug-in and its editor share. The plug-in itself is framework-free; the
// editor (clap/Gui.cpp, built only with the framework) registers its extensions here when it
// is linked in, so a build without the framework has neither an editor nor a gui extension.
//
// The editor runs on the host's main thread in the plug-in's own process: it reads the
// plug-in's values directly, and its edits travel to the audio thread through a queue that
// neither allocates nor locks, becoming the gesture and value events the host records.

#include "instrument/ControllerMap.h"

#include <clap/clap.h>

#include <atomic>
#include <cstdint>

namespace tav::clap
{

// One edit of the editor's, on its way from the main thread to the next process or flush.
struct EditorEvent
{
    enum Kind : std::uint8_t
    {
        gestureBegin,
        value,
        gestureEnd,
        midi // a note of the on-screen keyboard (three bytes), played at the next block
    };

    Kind kind = value;
    std::uint8_t bytes[3] {};
    std::uint32_t param = 0;
    float plain = 0.0f;
};

// A queue of one writer (the main thread) and one reader (process, or flush: never both at
// once), in a ring fixed at construction; push refuses an event when the ring is full.
class EditorEvents
{
public:
    static constexpr std::uint32_t capacity = 1024;

    bool push (const EditorEvent& e) noexcept
    {
        const auto w = written.load (std::memory_order_relaxed);
        if (w - read.load (std::memory_order_acquire) >= capacity)
            return false;
        ring[w % capacity] = e;
        written.store (w + 1, std::memory_order_release);
        return true;
    }

    bool pop (EditorEvent& e) noexcept
    {
        const auto r = read.load (std::memory_order_relaxed);
        if (r == written.load (std::memory_order_acquire))
            return false;
        e = ring[r % capacity];
        read.store (r + 1, std::memory_order_release);
        return true;
    }

private:
    EditorEvent ring[capacity];
    std::atomic<std::uint32_t> written { 0 }, read { 0 };
};

class EditorWindow;

// The plug-in as its editor sees it. Everything here is called on the main thread.
class EditorSide
{
public:
    virtual ~EditorSide() = default;

    virtual const clap_host_t* clapHost() const = 0;
    // The plain value of a parameter as the host sees it.
    virtual float value (int param) const = 0;
    virtual std::int32_t program() const = 0;
    // The output level after the last block, for the editor's lamp.
    virtual float level() const = 0;
    // Main-thread check through the host's thread-check, when it offers one.
    virtual bool onMainThread() const = 0;

    // An edit of the editor's: queued for the host, and the value taken at once.
    virtual void edit (const EditorEvent&) = 0;
    // The program chosen in the editor, saved with the state (its values arrive as edits).
    virtual void chooseProgram (std::int32_t) = 0;
    // The controller map that plays: the editor learns and forgets on it directly (every
    // entry is an atomic), and shows what it holds.
    virtual ControllerMap& controllerMap() = 0;

    // The editor while it exists; the plug-in closes it when the host destroys the plug-in
    // without destroying the editor first.
    EditorWindow* window = nullptr;
};

// The plug-in behind a clap_plugin_t (defined by the plug-in).
EditorSide& editorSide (const clap_plugin_t*);

// The editor's extensions and the way to close it, registered by the editor when it is
// linked in; null in a build without the framework.
struct EditorHooks
{
    const clap_plugin_gui_t* gui;
    const clap_plugin_timer_support_t* timer;
    const clap_plugin_posix_fd_support_t* fd;
    void (*close) (EditorSide&);
};

extern const EditorHooks* editorHooks;

} // namespace tav::clap

namespace juce
{
class AudioProcessorEditor;
}

// The editor component of an instance while its editor exists, for tests that work the
// editor as a user would (built with the editor only; not exported from the plug-in's file).
juce::AudioProcessorEditor* tavikClapEditorOf (const clap_plugin_t*);
