// The CLAP plug-in's editor as a host shows it: created through the gui extension, embedded in
// an X11 window of the test's, its loop driven only through the host's timer and the file
// descriptors it registered. The plug-in's code and the editor are linked in, so the tests can
// work the editor's controls as a user would and read what the plug-in sends the host. Needs a
// display (the tests run under a virtual one).

#include "clap/Gui.h"
#include "editor/SableEditor.h"
#include "instrument/Instrument.h"
#include "instrument/StateCodec.h"

#include <gtest/gtest.h>

// Last: it brings Xlib, whose macros (None, Bool) would clash with the framework's names.
#include "ClapGuiHost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" const clap_plugin_entry_t clap_entry;
long allocationCount();

namespace
{

using tavclap::Events;
using tavclap::Instance;
using tavclap::GuiHost;
using tavclap::Screen;
using tavclap::Sent;

constexpr double rate = 48000.0;
constexpr std::uint32_t maxBlock = 512;

// An instance with the editor's extensions, the plug-in's code and the editor linked in.
struct Fixture : tavclap::EditorHost
{
    explicit Fixture (bool timers = true, bool fds = true) : EditorHost (clap_entry, timers, fds) {}

    SableEditor& editor()
    {
        auto* e = dynamic_cast<SableEditor*> (tavikClapEditorOf (clap.plugin));
        EXPECT_NE (e, nullptr);
        return *e;
    }
};

// Each parameter's values lie inside a gesture of that parameter, begun and ended once.
void expectWholeGestures (const std::vector<Sent>& sent)
{
    std::map<clap_id, int> open;
    for (const auto& s : sent)
    {
        if (s.type == CLAP_EVENT_PARAM_GESTURE_BEGIN)
        {
            EXPECT_EQ (open[s.param]++, 0) << "a gesture of " << s.param << " begins once";
        }
        else if (s.type == CLAP_EVENT_PARAM_GESTURE_END)
        {
            EXPECT_EQ (--open[s.param], 0) << "a gesture of " << s.param << " ends once";
        }
        else
        {
            EXPECT_EQ (open[s.param], 1) << "a value of " << s.param << " inside its gesture";
        }
    }
    for (const auto& [param, n] : open)
        EXPECT_EQ (n, 0) << "the gesture of " << param << " ended";
}

#define NEEDS_DISPLAY(screen)                  \
    if ((screen).display == nullptr)           \
    {                                          \
        GTEST_SKIP() << "no display";          \
    }

TEST (ClapEditor, EmbedsInTheHostsWindowAtTheSizeItReportsAndResizesWithinItsLimits)
{
    Screen screen;
    NEEDS_DISPLAY (screen);
    Fixture f;
    ASSERT_NE (f.gui, nullptr);

    const char* preferred = nullptr;
    bool floating = true;
    ASSERT_TRUE (f.gui->get_preferred_api (f.clap.plugin, &preferred, &floating));
    EXPECT_STREQ (preferred, CLAP_WINDOW_API_X11);
    EXPECT_FALSE (floating);
    EXPECT_TRUE (f.gui->is_api_supported (f.clap.plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE (f.gui->is_api_supported (f.clap.plugin, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE (f.gui->is_api_supported (f.clap.plugin, CLAP_WINDOW_API_WAYLAND, false));

    ASSERT_TRUE (f.create());
    // The loop is the host's: one timer, and the framework's descriptors (its display
    // connection and its message queue).
    ASSERT_EQ (f.guiHost.timers.size(), 1u);
    EXPECT_LE (f.guiHost.timers.begin()->second, 20u);
    EXPECT_GE (f.guiHost.fds.size(), 2u);
    EXPECT_TRUE (f.gui->can_resize (f.clap.plugin));

    clap_gui_resize_hints_t hints {};
    ASSERT_TRUE (f.gui->get_resize_hints (f.clap.plugin, &hints));
    EXPECT_TRUE (hints.can_resize_horizontally && hints.can_resize_vertically && hints.preserve_aspect_ratio);
    EXPECT_EQ (hints.aspect_ratio_width * 4, hints.aspect_ratio_height * 7) << "the editor's 7:4";

    clap_window_t window {};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = screen.parent;
    ASSERT_TRUE (f.gui->set_parent (f.clap.plugin, &window));
    ASSERT_TRUE (f.gui->show (f.clap.plugin));
    f.pump (screen.display, 40);

    auto children = screen.children();
    ASSERT_EQ (children.size(), 1u) << "the editor's window is the host window's child";
    const Window editorWindow = children[0];
    EXPECT_EQ (screen.sizeOf (editorWindow), f.size());
    EXPECT_EQ (f.size(), std::make_pair (1120u, 640u));
    EXPECT_GT (screen.colours (editorWindow), 50u) << "the editor painted through the host's loop";

    // Sizes a host asks for, and what the editor takes: the largest at its aspect inside the
    // request, within its limits (560 x 320 to 2240 x 1280).
    struct Case
    {
        std::uint32_t w, h, expectW, expectH;
    };
    const Case cases[] {
        { 1400, 800, 1400, 800 },   // at the aspect already
        { 2000, 800, 1400, 800 },   // too wide: the height decides
        { 700, 2000, 700, 400 },    // too tall: the width decides
        { 100, 100, 560, 320 },     // below the smallest
        { 5000, 5000, 2240, 1280 }, // above the largest
        { 1000, 1000, 999, 571 },   // whole pixels, as near the aspect as they come
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.w << " x " << c.h);
        std::uint32_t w = c.w, h = c.h;
        ASSERT_TRUE (f.gui->adjust_size (f.clap.plugin, &w, &h));
        EXPECT_EQ (std::make_pair (w, h), std::make_pair (c.expectW, c.expectH));

        // A size the editor adjusted it to is one it takes as it stands.
        std::uint32_t again = w, againH = h;
        f.gui->adjust_size (f.clap.plugin, &again, &againH);
        EXPECT_EQ (std::make_pair (again, againH), std::make_pair (w, h));

        EXPECT_TRUE (f.gui->set_size (f.clap.plugin, w, h));
        f.pump (screen.display, 10);
        EXPECT_EQ (f.size(), std::make_pair (c.expectW, c.expectH));
        EXPECT_EQ (screen.sizeOf (editorWindow), f.size());
    }
    EXPECT_TRUE (f.guiHost.resizeRequests.empty()) << "a size the host set is not asked for again";

    // The user drags the editor's corner: the host is asked to follow.
    f.editor().setSize (840, 480);
    ASSERT_FALSE (f.guiHost.resizeRequests.empty());
    EXPECT_EQ (f.guiHost.resizeRequests.back(), std::make_pair (840u, 480u));

    EXPECT_TRUE (f.gui->hide (f.clap.plugin));
    f.gui->destroy (f.clap.plugin);
    f.pump (screen.display, 5);
    EXPECT_TRUE (screen.children().empty());
    EXPECT_TRUE (f.guiHost.timers.empty());
    EXPECT_TRUE (f.guiHost.fds.empty());
}

// Each kind of edit the editor makes reaches the host as one gesture: begin, the value (the
// plug-in's value now), end; out of the next block while active, out of a flush while not.
TEST (ClapEditor, EditsReachTheHostAsGestures)
{
    Screen screen;
    NEEDS_DISPLAY (screen);

    struct Case
    {
        const char* name;
        const char* param;
        std::function<void (SableEditor&)> edit;
        double expect; // the value that ends up; NaN: any other than the default
    };
    const Case cases[] {
        { "fader step", "cutoff", [] (SableEditor& e) { e.findControl ("cutoff")->step (1, true); }, std::nan ("") },
        { "typed value", "cutoff", [] (SableEditor& e) { e.findControl ("cutoff")->applyText ("2.5 kHz"); }, 2500.0 },
        { "choice", "range", [] (SableEditor& e) { e.findControl ("range")->combo.setSelectedItemIndex (0, juce::sendNotificationSync); }, 0.0 },
        { "undo", "cutoff",
            [] (SableEditor& e)
            {
                e.findControl ("cutoff")->applyText ("3 kHz");
                e.history.undo();
            },
            -1.0 /* back to the default */ },
    };

    for (const bool active : { true, false })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.name << (active ? ", active" : ", inactive"));
            Fixture f;
            ASSERT_TRUE (f.create());
            const auto id = (clap_id) tav::paramIndex (c.param);
            const double before = f.clap.value (id);
            if (active)
            {
                ASSERT_TRUE (f.clap.activate (rate, maxBlock));
            }
            f.pump (screen.display, 3);
            ASSERT_TRUE (f.clap.sent.empty()) << "nothing is sent before an edit";

            c.edit (f.editor());
            EXPECT_GT (f.clap.flushRequests, 0) << "the host is asked to flush";
            if (active)
            {
                const Events none;
                const long allocated = allocationCount();
                f.clap.process (64, none);
                EXPECT_EQ (allocationCount() - allocated, 0) << "the block that sends the edit allocates nothing";
            }
            else
            {
                f.clap.flush();
            }

            const double now = f.clap.value (id);
            if (std::isnan (c.expect))
            {
                EXPECT_NE (now, before);
            }
            else
            {
                EXPECT_DOUBLE_EQ (now, c.expect < 0.0 ? before : c.expect);
            }

            // Every event names the parameter, in whole gestures, and the last value sent is
            // the plug-in's value now.
            ASSERT_GE (f.clap.sent.size(), 3u);
            for (const auto& s : f.clap.sent)
                EXPECT_EQ (s.param, id);
            expectWholeGestures (f.clap.sent);
            EXPECT_EQ (f.clap.sent.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
            EXPECT_EQ (f.clap.sent.back().type, CLAP_EVENT_PARAM_GESTURE_END);
            EXPECT_EQ (std::find_if (f.clap.sent.rbegin(), f.clap.sent.rend(), [] (const Sent& s) { return s.type == CLAP_EVENT_PARAM_VALUE; })->value, now);

            // Sent once: the next block or flush sends nothing more.
            f.clap.sent.clear();
            f.pump (screen.display, 3);
            if (active)
                f.clap.process (64, Events {});
            else
                f.clap.flush();
            EXPECT_TRUE (f.clap.sent.empty());
        }
}

// A program chosen in the editor sets every parameter the host can see to the program's values
// (each change a gesture of its own), and the state saves the program's number.
TEST (ClapEditor, AProgramChosenInTheEditorReachesTheHost)
{
    Screen screen;
    NEEDS_DISPLAY (screen);
    Fixture f;
    ASSERT_TRUE (f.create());

    const int program = 5;
    f.editor().history.chooseProgram (program);
    f.pump (screen.display, 3);
    f.clap.flush();

    tav::Instrument reference;
    float plain[tav::numParams];
    reference.selectProgram (program, plain);
    std::set<clap_id> changed;
    for (const auto& s : f.clap.sent)
        if (s.type == CLAP_EVENT_PARAM_VALUE)
            changed.insert (s.param);
    ASSERT_FALSE (changed.empty());
    expectWholeGestures (f.clap.sent);
    for (int i = 0; i < tav::numParams; ++i)
    {
        EXPECT_FLOAT_EQ ((float) f.clap.value ((clap_id) i), plain[i]) << tav::paramTable()[i].id;
        if (plain[i] != tav::paramTable()[i].defaultValue)
        {
            EXPECT_EQ (changed.count ((clap_id) i), 1u) << tav::paramTable()[i].id << " sent to the host";
        }
    }

    tav::StoredState stored;
    const auto block = f.clap.save();
    ASSERT_TRUE (tav::readState (block.data(), block.size(), stored).empty());
    EXPECT_EQ (stored.program, program);
}

// What the host changes shows in the editor, and is not sent back as an edit; the editor's
// keyboard plays the plug-in.
TEST (ClapEditor, TheHostsChangesShowAndTheKeyboardPlays)
{
    Screen screen;
    NEEDS_DISPLAY (screen);
    Fixture f;
    ASSERT_TRUE (f.create());
    ASSERT_TRUE (f.clap.activate (rate, maxBlock));
    auto& cutoff = f.editor().findControl ("cutoff")->slider;
    const auto id = (clap_id) tav::paramIndex ("cutoff");

    struct Case
    {
        const char* how;
        double value;
    };
    for (const Case c : { Case { "event in a block", 1234.0 }, Case { "flush", 777.0 }, Case { "state", 3300.0 } })
    {
        SCOPED_TRACE (c.how);
        Events e;
        e.param (0, id, c.value);
        if (std::strcmp (c.how, "event in a block") == 0)
            f.clap.process (64, e);
        else if (std::strcmp (c.how, "flush") == 0)
            f.clap.params->flush (f.clap.plugin, &e.in, nullptr);
        else
        {
            Instance other (clap_entry);
            other.params->flush (other.plugin, &e.in, nullptr);
            ASSERT_TRUE (f.clap.load (other.save()));
        }
        f.pump (screen.display, 3);
        EXPECT_NEAR (cutoff.getValue(), c.value, 1.0e-3 * c.value);
        f.clap.process (64, Events {});
        EXPECT_TRUE (f.clap.sent.empty()) << "the host's own change is not echoed";
    }

    // A key of the on-screen keyboard sounds in the next blocks.
    f.editor().processor.keyboardState.noteOn (1, 60, 1.0f);
    float loudest = 0.0f;
    for (int b = 0; b < 20; ++b)
    {
        f.clap.process (maxBlock, Events {});
        for (float v : f.clap.left)
            loudest = std::max (loudest, std::abs (v));
    }
    EXPECT_GT (loudest, 0.01f);
    EXPECT_TRUE (f.clap.sent.empty());
}

// A controller learned in the editor is learned by the plug-in that plays: the next controller
// to arrive in a block moves the parameter, and the editor shows the binding; forgetting it in
// the editor frees it.
TEST (ClapEditor, ControllersLearnedInTheEditorPlay)
{
    Screen screen;
    NEEDS_DISPLAY (screen);
    Fixture f;
    ASSERT_TRUE (f.create());
    ASSERT_TRUE (f.clap.activate (rate, maxBlock));
    auto& learning = f.editor().processor.controllerLearning;
    const int cutoff = tav::paramIndex ("cutoff");

    learning.learn (cutoff);
    Events cc;
    cc.midi (0, 0xb0, 20, 127);
    f.clap.process (64, cc);
    f.pump (screen.display, 3);
    EXPECT_EQ (learning.controllerFor (cutoff), 20) << "the editor shows what the plug-in learned";
    EXPECT_FALSE (learning.isLearning (cutoff));

    // Bound: the controller moves the sound (a closed filter against an open one).
    auto loudness = [&] (int position)
    {
        Events e;
        e.midi (0, 0xb0, 20, (std::uint8_t) position);
        e.note (0, CLAP_EVENT_NOTE_ON, 48, 1.0);
        double sum = 0.0;
        for (int b = 0; b < 20; ++b)
        {
            f.clap.process (maxBlock, b == 0 ? e : Events {});
            for (float v : f.clap.left)
                sum += (double) v * v;
        }
        Events off;
        off.note (0, CLAP_EVENT_NOTE_OFF, 48, 0.0);
        f.clap.process (maxBlock, off);
        f.clap.plugin->reset (f.clap.plugin);
        return sum;
    };
    const double closed = loudness (0);
    const double open = loudness (127);
    EXPECT_GT (open, closed * 2.0) << "closed " << closed << ", open " << open;

    learning.forget (cutoff);
    f.pump (screen.display, 3);
    EXPECT_EQ (learning.controllerFor (cutoff), -1);
    const double afterForget = loudness (0);
    EXPECT_GT (afterForget, closed * 2.0) << "a forgotten controller moves nothing";
}

// Calls a host may make out of order, or without what the editor needs: refused or survived.
TEST (ClapEditor, CallsOutOfOrderAreSurvived)
{
    Screen screen;
    NEEDS_DISPLAY (screen);

    {
        // Destroyed without being created; asked for a size without an editor.
        Fixture f;
        f.gui->destroy (f.clap.plugin);
        std::uint32_t w = 0, h = 0;
        EXPECT_FALSE (f.gui->get_size (f.clap.plugin, &w, &h));
        EXPECT_FALSE (f.gui->set_size (f.clap.plugin, 800, 457));
        EXPECT_FALSE (f.gui->show (f.clap.plugin));
    }
    {
        // Created twice: the second refused; created again after a destroy.
        Fixture f;
        ASSERT_TRUE (f.create());
        EXPECT_FALSE (f.create());
        EXPECT_EQ (f.guiHost.timers.size(), 1u);
        f.gui->destroy (f.clap.plugin);
        EXPECT_TRUE (f.create());
        f.gui->destroy (f.clap.plugin);
        EXPECT_FALSE (f.gui->create (f.clap.plugin, CLAP_WINDOW_API_X11, true)) << "floating";
        EXPECT_FALSE (f.gui->create (f.clap.plugin, CLAP_WINDOW_API_WIN32, false));
    }

    // What the host offers to drive the editor: either is enough, neither is refused.
    struct Offer
    {
        bool timers, fds, created;
    };
    for (const auto o : { Offer { true, false, true }, Offer { false, true, true }, Offer { false, false, false } })
    {
        SCOPED_TRACE (testing::Message() << "timers " << o.timers << ", descriptors " << o.fds);
        Fixture f (o.timers, o.fds);
        EXPECT_EQ (f.create(), o.created);
        if (o.created)
        {
            clap_window_t window {};
            window.api = CLAP_WINDOW_API_X11;
            window.x11 = screen.parent;
            ASSERT_TRUE (f.gui->set_parent (f.clap.plugin, &window));
            f.pump (screen.display, 10);
            ASSERT_EQ (screen.children().size(), 1u);
            EXPECT_GT (screen.colours (screen.children()[0]), 50u) << "painted through what the host offers";

            // The host's changes show too.
            Events e;
            e.param (0, (clap_id) tav::paramIndex ("cutoff"), 4321.0);
            f.clap.params->flush (f.clap.plugin, &e.in, nullptr);
            f.pump (screen.display, 20);
            EXPECT_NEAR (f.editor().findControl ("cutoff")->slider.getValue(), 4321.0, 0.1);
            f.gui->destroy (f.clap.plugin);
            f.pump (screen.display, 3);
        }
    }

    {
        // The plug-in destroyed while its editor is shown and active: the editor closes, and
        // the host's timer and descriptors are given back.
        GuiHost* host = nullptr;
        {
            Fixture f;
            host = &f.guiHost;
            ASSERT_TRUE (f.create());
            clap_window_t window {};
            window.api = CLAP_WINDOW_API_X11;
            window.x11 = screen.parent;
            ASSERT_TRUE (f.gui->set_parent (f.clap.plugin, &window));
            ASSERT_TRUE (f.gui->show (f.clap.plugin));
            ASSERT_TRUE (f.clap.activate (rate, maxBlock));
            f.pump (screen.display, 5);
            f.editor().findControl ("cutoff")->applyText ("1 kHz"); // an edit still queued
            EXPECT_FALSE (host->timers.empty());
            // The plug-in goes first (the instance before the host's side).
            f.clap.plugin->destroy (f.clap.plugin);
            f.clap.plugin = nullptr;
            EXPECT_TRUE (host->timers.empty());
            EXPECT_TRUE (host->fds.empty());
        }
        XSync (screen.display, False);
        EXPECT_TRUE (screen.children().empty());
    }
}

// With no display server to reach, the editor is refused and the host's timer and
// descriptors are given back; the plug-in plays on.
TEST (ClapEditor, WithoutADisplayServerTheEditorIsRefused)
{
    const char* display = std::getenv ("DISPLAY");
    const std::string kept = display != nullptr ? display : "";
    setenv ("DISPLAY", ":7919", 1); // no server there

    Fixture f;
    EXPECT_FALSE (f.create());
    EXPECT_TRUE (f.guiHost.timers.empty());
    EXPECT_TRUE (f.guiHost.fds.empty());
    std::uint32_t w = 0, h = 0;
    EXPECT_FALSE (f.gui->get_size (f.clap.plugin, &w, &h));
    ASSERT_TRUE (f.clap.activate (rate, maxBlock));
    EXPECT_EQ (f.clap.process (maxBlock, Events {}), CLAP_PROCESS_CONTINUE);

    if (display != nullptr)
        setenv ("DISPLAY", kept.c_str(), 1);
    else
        unsetenv ("DISPLAY");
}

} // namespace
