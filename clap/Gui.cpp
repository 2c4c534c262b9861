// The CLAP plug-in's editor: Tavik's own editor embedded in the host's X11 window, built only
// with the framework. The editor works on a model processor of its own, as in the LV2 editor;
// here the model's values come straight from the plug-in it shares a process with, and the
// model's edits go back to it as gestures and values for the host.
//
// The host drives the framework's message loop from its main thread: the framework's file
// descriptors (its X connection and its message queue) are registered with the host's
// posix-fd-support and dispatched when they are ready, and a timer of timer-support runs
// whatever is pending and brings the host's changes into the editor.

#include "clap/Gui.h"
#include "plugin/SableProcessor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace juce
{
// The framework's Linux message loop, one step at a time, and its file descriptors as its own
// plug-in wrappers hand them to a host's run loop (declared by the framework for them).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);

struct LinuxEventLoopInternal
{
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void fdCallbacksChanged() = 0;
    };

    static void registerLinuxEventLoopListener (Listener&);
    static void deregisterLinuxEventLoopListener (Listener&);
    static void invokeEventLoopCallbackForFd (int);
    static std::vector<int> getRegisteredFds();
};
} // namespace juce

namespace tav::clap
{

namespace
{

// Sixty times a second: the editor's own animation runs at thirty.
constexpr std::uint32_t hostTimerMs = 16;

} // namespace

class EditorWindow : private juce::AudioProcessorListener,
                     private juce::MidiKeyboardState::Listener,
                     private juce::Timer,
                     private juce::ComponentListener,
                     private juce::LinuxEventLoopInternal::Listener
{
public:
    EditorWindow (EditorSide& sideIn, const clap_host_timer_support_t* timersIn, const clap_host_posix_fd_support_t* fdsIn,
        const clap_host_gui_t* hostGuiIn)
        : side (sideIn), host (sideIn.clapHost()), timers (timersIn), fds (fdsIn), hostGui (hostGuiIn)
    {
        // The host's main thread is the framework's message thread, and the framework's
        // connection to the display is open before any window exists.
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        juce::Desktop::getInstance().getDisplays();

        model.reset (static_cast<SableProcessor*> (createPluginFilter()));
        for (int i = 0; i < numParams; ++i)
            shown[(size_t) i] = std::nanf ("");
        takeHostValues();

        // The editor's learning and forgetting act on the plug-in's map, as the plug-in's own
        // handling of those requests does in the other formats.
        model->controllerLearning.onEdit = [this] (int param, bool learn)
        {
            auto& map = side.controllerMap();
            if (learn)
                map.learn (param);
            else
            {
                if (map.learningParameter() == param)
                    map.learn (-1);
                map.forget (param);
            }
        };

        model->addListener (this);
        model->keyboardState.addListener (this);

        editor.reset (model->createEditor());
        editor->setOpaque (true);
        editor->addComponentListener (this);

        juce::LinuxEventLoopInternal::registerLinuxEventLoopListener (*this);
        registerFds();
        if (timers != nullptr && timers->register_timer != nullptr && ! timers->register_timer (host, hostTimerMs, &timerId))
            timerId = CLAP_INVALID_ID;

        // Without the host's timer, the framework's own (run from its message queue's
        // descriptor) brings the host's changes in.
        if (timerId == CLAP_INVALID_ID)
            startTimer ((int) hostTimerMs * 2);
    }

    ~EditorWindow() override
    {
        stopTimer();
        if (timerId != CLAP_INVALID_ID && timers->unregister_timer != nullptr)
            timers->unregister_timer (host, timerId);
        juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener (*this);
        unregisterFds();

        editor->removeComponentListener (this);
        editor->removeFromDesktop();
        editor.reset();
        model->keyboardState.removeListener (this);
        model->removeListener (this);
        model.reset();
    }

    EditorWindow (const EditorWindow&) = delete;
    EditorWindow& operator= (const EditorWindow&) = delete;

    // Sizes as the host counts them, in the display's pixels.
    void size (std::uint32_t& width, std::uint32_t& height) const
    {
        const double scale = pixelScale();
        width = (std::uint32_t) std::lround (editor->getWidth() * scale);
        height = (std::uint32_t) std::lround (editor->getHeight() * scale);
    }

    // The nearest size the editor takes: within its limits, at its aspect, no larger than asked
    // where the limits allow.
    void adjust (std::uint32_t& width, std::uint32_t& height) const
    {
        const double scale = pixelScale();
        const auto* limits = editor->getConstrainer();
        const double aspect = limits->getFixedAspectRatio() > 0.0 ? limits->getFixedAspectRatio() : (double) width / std::max (1u, height);
        double w = std::min ((double) width / scale, (double) height / scale * aspect);
        w = std::clamp (w, (double) limits->getMinimumWidth(), (double) limits->getMaximumWidth());
        // The height in whole pixels, then the width from it: a size this gives is given again
        // as it stands, so a host that adjusts what it was given settles at once.
        const double h = std::round (std::clamp (w / aspect, (double) limits->getMinimumHeight(), (double) limits->getMaximumHeight()));
        w = std::round (std::clamp (h * aspect, (double) limits->getMinimumWidth(), (double) limits->getMaximumWidth()));
        width = (std::uint32_t) std::lround (w * scale);
        height = (std::uint32_t) std::lround (h * scale);
    }

    void hints (clap_gui_resize_hints_t& hints) const
    {
        const double aspect = editor->getConstrainer()->getFixedAspectRatio();
        hints.can_resize_horizontally = true;
        hints.can_resize_vertically = true;
        hints.preserve_aspect_ratio = aspect > 0.0;
        // The ratio in thousandths: exact for the editor's 7:4.
        hints.aspect_ratio_width = (std::uint32_t) std::lround (aspect * 1000.0);
        hints.aspect_ratio_height = 1000;
    }

    bool setSize (std::uint32_t width, std::uint32_t height)
    {
        adjust (width, height);
        const double scale = pixelScale();
        const juce::ScopedValueSetter<bool> fromHost (resizingForHost, true);
        editor->setSize ((int) std::lround (width / scale), (int) std::lround (height / scale));
        return true;
    }

    bool embed (unsigned long parent)
    {
        if (parent == 0)
            return false;
        editor->addToDesktop (0, (void*) (std::uintptr_t) parent);
        editor->setVisible (true);
        return editor->getPeer() != nullptr;
    }

    bool show (bool visible)
    {
        editor->setVisible (visible);
        return true;
    }

    // The host's timer: whatever the framework has pending, then the host's changes.
    void onTimer()
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        takeHostValues();
    }

    void onFd (int fd)
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
    }

    juce::AudioProcessorEditor& component() { return *editor; }

    // False when the framework found no display to show the editor on.
    static bool hasDisplay()
    {
        const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        return primary != nullptr && ! primary->totalArea.isEmpty();
    }

private:
    // Before the model and the editor, so the framework lives while they do.
    juce::ScopedJuceInitialiser_GUI framework;
    EditorSide& side;
    const clap_host_t* host;
    const clap_host_timer_support_t* timers;
    const clap_host_posix_fd_support_t* fds;
    const clap_host_gui_t* hostGui;
    clap_id timerId = CLAP_INVALID_ID;
    std::vector<int> registeredFds;

    std::unique_ptr<SableProcessor> model;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    // The plug-in's values the editor shows; a change there is the host's (or a state's).
    std::array<float, numParams> shown {};
    std::int32_t shownProgram = -1;
    std::array<bool, numParams> inGesture {};
    bool receiving = false;      // the model is taking the host's value: nothing goes back
    bool resizingForHost = false; // the host set the size: no request goes back

    double pixelScale() const
    {
        const double scale = juce::Component::getApproximateScaleFactorForComponent (editor.get());
        return scale > 0.0 ? scale : 1.0;
    }

    void registerFds()
    {
        if (fds == nullptr || fds->register_fd == nullptr)
            return;
        for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            if (fds->register_fd (host, fd, CLAP_POSIX_FD_READ))
                registeredFds.push_back (fd);
    }

    void unregisterFds()
    {
        if (fds != nullptr && fds->unregister_fd != nullptr)
            for (int fd : registeredFds)
                fds->unregister_fd (host, fd);
        registeredFds.clear();
    }

    // The framework opened or closed a descriptor: the host watches the new set.
    void fdCallbacksChanged() override
    {
        unregisterFds();
        registerFds();
    }

    void timerCallback() override { takeHostValues(); }

    void takeHostValues()
    {
        const juce::ScopedValueSetter<bool> taking (receiving, true);
        const auto* table = paramTable();
        for (int i = 0; i < numParams; ++i)
        {
            const float v = side.value (i);
            if (v == shown[(size_t) i])
                continue;
            shown[(size_t) i] = v;
            if (auto* param = model->parameters.getParameter (table[i].id))
                param->setValueNotifyingHost (param->convertTo0to1 (v));
        }

        // The program: the editor's choice goes to the plug-in, the plug-in's (a restored
        // state's) comes to the editor.
        if (const auto chosen = model->currentProgram.load(); chosen != shownProgram && shownProgram != -1)
        {
            shownProgram = chosen;
            side.chooseProgram (chosen);
        }
        else if (const auto program = side.program(); program != shownProgram)
        {
            shownProgram = program;
            model->currentProgram.store (program);
        }
        model->outputPeak.store (side.level());

        // The map the editor shows is the plug-in's: a controller learned from the notes'
        // input, or a map a state restored, appears on its control.
        auto& playing = side.controllerMap();
        model->instrument.controllers.copyFrom (playing);
        model->instrument.controllers.learn (playing.learningParameter());
    }

    int rowOf (int parameterIndex) const
    {
        const auto& all = model->getParameters();
        if (parameterIndex < 0 || parameterIndex >= all.size())
            return -1;
        if (const auto* p = dynamic_cast<const juce::RangedAudioParameter*> (all[parameterIndex]))
            return paramIndex (p->paramID.toRawUTF8());
        return -1;
    }

    void send (EditorEvent::Kind kind, int row, float plain = 0.0f)
    {
        EditorEvent e;
        e.kind = kind;
        e.param = (std::uint32_t) row;
        e.plain = plain;
        side.edit (e);
    }

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        const int row = rowOf (index);
        if (row < 0 || receiving || inGesture[(size_t) row])
            return;
        inGesture[(size_t) row] = true;
        send (EditorEvent::gestureBegin, row);
    }

    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        const int row = rowOf (index);
        if (row < 0 || receiving || ! inGesture[(size_t) row])
            return;
        inGesture[(size_t) row] = false;
        send (EditorEvent::gestureEnd, row);
    }

    // A change outside a gesture (a preset chosen, an undo) is sent as a gesture of its own,
    // so the host records every edit of the editor's the same way.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float normalised) override
    {
        const int row = rowOf (index);
        if (row < 0 || receiving)
            return;
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (model->getParameters()[index]);
        if (param == nullptr)
            return;

        const float plain = param->convertFrom0to1 (normalised);
        const bool single = ! inGesture[(size_t) row];
        if (single)
            send (EditorEvent::gestureBegin, row);
        send (EditorEvent::value, row, plain);
        if (single)
            send (EditorEvent::gestureEnd, row);
        shown[(size_t) row] = side.value (row);
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.programChanged && ! receiving)
        {
            shownProgram = model->getCurrentProgram();
            side.chooseProgram (shownProgram);
        }
    }

    void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override
    {
        EditorEvent e;
        e.kind = EditorEvent::midi;
        e.bytes[0] = (std::uint8_t) (0x90 | ((channel - 1) & 0x0f));
        e.bytes[1] = (std::uint8_t) (note & 0x7f);
        e.bytes[2] = (std::uint8_t) juce::jlimit (1, 127, juce::roundToInt (velocity * 127.0f));
        side.edit (e);
    }

    void handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float) override
    {
        EditorEvent e;
        e.kind = EditorEvent::midi;
        e.bytes[0] = (std::uint8_t) (0x80 | ((channel - 1) & 0x0f));
        e.bytes[1] = (std::uint8_t) (note & 0x7f);
        side.edit (e);
    }

    // The user dragged the editor's corner: the host's window follows.
    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (! wasResized || resizingForHost || hostGui == nullptr || hostGui->request_resize == nullptr)
            return;
        std::uint32_t w = 0, h = 0;
        size (w, h);
        hostGui->request_resize (host, w, h);
    }
};

namespace
{

EditorSide& sideOf (const clap_plugin_t* p) { return editorSide (p); }

template <typename T>
const T* hostExtension (const clap_host_t* host, const char* id)
{
    return host != nullptr && host->get_extension != nullptr ? static_cast<const T*> (host->get_extension (host, id)) : nullptr;
}

bool isX11Embedded (const char* api, bool floating) { return api != nullptr && std::strcmp (api, CLAP_WINDOW_API_X11) == 0 && ! floating; }

// A call of the editor's from another thread than the host's main thread, or for an editor
// that does not exist, is refused.
EditorWindow* windowOf (const clap_plugin_t* p)
{
    auto& side = sideOf (p);
    return side.onMainThread() ? side.window : nullptr;
}

void closeEditor (EditorSide& side)
{
    delete side.window;
    side.window = nullptr;
}

bool createEditor (const clap_plugin_t* p, const char* api, bool floating)
{
    auto& side = sideOf (p);
    if (! side.onMainThread() || ! isX11Embedded (api, floating) || side.window != nullptr)
        return false;

    const auto* host = side.clapHost();
    const auto* timers = hostExtension<clap_host_timer_support_t> (host, CLAP_EXT_TIMER_SUPPORT);
    const auto* fds = hostExtension<clap_host_posix_fd_support_t> (host, CLAP_EXT_POSIX_FD_SUPPORT);
    if (timers != nullptr && (timers->register_timer == nullptr || timers->unregister_timer == nullptr))
        timers = nullptr;
    if (fds != nullptr && (fds->register_fd == nullptr || fds->unregister_fd == nullptr))
        fds = nullptr;

    // With neither, nothing would ever run the editor's loop.
    if (timers == nullptr && fds == nullptr)
        return false;

    side.window = new EditorWindow (side, timers, fds, hostExtension<clap_host_gui_t> (host, CLAP_EXT_GUI));
    // Without a display the host's window cannot be on either.
    if (! EditorWindow::hasDisplay())
    {
        closeEditor (side);
        return false;
    }
    return true;
}

const clap_plugin_gui_t gui {
    [] (const clap_plugin_t*, const char* api, bool floating) { return isX11Embedded (api, floating); },
    [] (const clap_plugin_t*, const char** api, bool* floating)
    {
        if (api == nullptr || floating == nullptr)
            return false;
        *api = CLAP_WINDOW_API_X11;
        *floating = false;
        return true;
    },
    createEditor,
    [] (const clap_plugin_t* p)
    {
        if (sideOf (p).onMainThread())
            closeEditor (sideOf (p));
    },
    // The framework takes the display's scale from the system itself.
    [] (const clap_plugin_t*, double) { return false; },
    [] (const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height)
    {
        auto* w = windowOf (p);
        if (w == nullptr || width == nullptr || height == nullptr)
            return false;
        w->size (*width, *height);
        return true;
    },
    [] (const clap_plugin_t* p) { return windowOf (p) != nullptr; },
    [] (const clap_plugin_t* p, clap_gui_resize_hints_t* hints)
    {
        auto* w = windowOf (p);
        if (w == nullptr || hints == nullptr)
            return false;
        w->hints (*hints);
        return true;
    },
    [] (const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height)
    {
        auto* w = windowOf (p);
        if (w == nullptr || width == nullptr || height == nullptr)
            return false;
        w->adjust (*width, *height);
        return true;
    },
    [] (const clap_plugin_t* p, std::uint32_t width, std::uint32_t height)
    {
        auto* w = windowOf (p);
        return w != nullptr && w->setSize (width, height);
    },
    [] (const clap_plugin_t* p, const clap_window_t* window)
    {
        auto* w = windowOf (p);
        return w != nullptr && window != nullptr && window->api != nullptr && std::strcmp (window->api, CLAP_WINDOW_API_X11) == 0
               && w->embed (window->x11);
    },
    // Embedded only: no window of its own to be transient for another, nor to title.
    [] (const clap_plugin_t*, const clap_window_t*) { return false; },
    [] (const clap_plugin_t*, const char*) {},
    [] (const clap_plugin_t* p)
    {
        auto* w = windowOf (p);
        return w != nullptr && w->show (true);
    },
    [] (const clap_plugin_t* p)
    {
        auto* w = windowOf (p);
        return w != nullptr && w->show (false);
    }
};

const clap_plugin_timer_support_t timer { [] (const clap_plugin_t* p, clap_id)
    {
        if (auto* w = windowOf (p))
            w->onTimer();
    } };

const clap_plugin_posix_fd_support_t fd { [] (const clap_plugin_t* p, int descriptor, clap_posix_fd_flags_t)
    {
        if (auto* w = windowOf (p))
            w->onFd (descriptor);
    } };

const EditorHooks hooks { &gui, &timer, &fd, closeEditor };

// Linked in, the editor offers its extensions to every instance.
[[maybe_unused]] const bool registered = (editorHooks = &hooks, true);

} // namespace

} // namespace tav::clap

// For the tests that drive the editor as a user would: the editor component of an instance,
// or null. Not exported from the plug-in's file.
juce::AudioProcessorEditor* tavikClapEditorOf (const clap_plugin_t* p)
{
    auto& side = tav::clap::editorSide (p);
    return side.window != nullptr ? &side.window->component() : nullptr;
}
