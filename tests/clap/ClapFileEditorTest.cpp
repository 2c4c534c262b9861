// The built Tavik.clap's editor as a host sees it: the file loaded as a host loads it, its
// editor embedded in an X11 window of the test's and driven only through the host's timer and
// descriptors. No framework in this program: what shows is the file's own. Two instances show
// their editors at once, as two tracks of a host would, and one goes while the other stays.

#include <gtest/gtest.h>

#include <dlfcn.h>

// Last: it brings Xlib, whose macros (None, Bool) would clash with gtest's names.
#include "ClapGuiHost.h"

#include <memory>

namespace
{

using tavclap::EditorHost;
using tavclap::Screen;

TEST (ClapFileEditor, TheBuiltFileShowsItsEditorsInTheHostsWindows)
{
    Screen screen;
    if (screen.display == nullptr)
        GTEST_SKIP() << "no display";

    void* lib = dlopen (TAVIK_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (lib, nullptr) << dlerror();
    const auto& entry = *static_cast<const clap_plugin_entry_t*> (dlsym (lib, "clap_entry"));

    {
        // Two instances, each in a window of its own inside the host's.
        auto first = std::make_unique<EditorHost> (entry);
        EditorHost second (entry);
        ASSERT_NE (first->gui, nullptr);
        ASSERT_NE (second.gui, nullptr);

        Window windows[2];
        EditorHost* hosts[2] { first.get(), &second };
        for (int i = 0; i < 2; ++i)
        {
            // Both on the virtual screen (at least 1024 high), where their pixels can be read.
            windows[i] = XCreateSimpleWindow (screen.display, screen.parent, 0, 450 * i, 720, 420, 0, 0, 0);
            XMapWindow (screen.display, windows[i]);
            XSync (screen.display, False); // the window exists before the editor's connection uses it
            ASSERT_TRUE (hosts[i]->create());
            ASSERT_TRUE (hosts[i]->gui->set_size (hosts[i]->clap.plugin, 700, 400));
            clap_window_t window {};
            window.api = CLAP_WINDOW_API_X11;
            window.x11 = windows[i];
            ASSERT_TRUE (hosts[i]->gui->set_parent (hosts[i]->clap.plugin, &window));
            ASSERT_TRUE (hosts[i]->gui->show (hosts[i]->clap.plugin));
        }

        auto pumpBoth = [&] (int rounds)
        {
            for (int r = 0; r < rounds; ++r)
            {
                first->pump (screen.display, 1);
                second.pump (screen.display, 1);
            }
        };
        pumpBoth (40);

        // Each editor's window is the child of its host window, at the size it reports, painted.
        auto editorIn = [&] (Window parent)
        {
            Window root = 0, up = 0, *list = nullptr;
            unsigned n = 0;
            Window child = 0;
            if (XQueryTree (screen.display, parent, &root, &up, &list, &n) != 0 && n == 1)
                child = list[0];
            if (list != nullptr)
                XFree (list);
            return child;
        };
        for (int i = 0; i < 2; ++i)
        {
            SCOPED_TRACE (i);
            const Window editor = editorIn (windows[i]);
            ASSERT_NE (editor, 0u) << "one child in the host's window";
            EXPECT_EQ (screen.sizeOf (editor), hosts[i]->size());
            EXPECT_GT (screen.colours (editor), 50u);
        }

        // The first goes (plug-in and all, its editor still shown); the second still follows
        // the host: a new size, painted anew.
        first.reset();
        EXPECT_EQ (editorIn (windows[0]), 0u);
        std::uint32_t w = 630, h = 400;
        ASSERT_TRUE (second.gui->adjust_size (second.clap.plugin, &w, &h));
        ASSERT_TRUE (second.gui->set_size (second.clap.plugin, w, h));
        second.pump (screen.display, 30);
        const Window editor = editorIn (windows[1]);
        ASSERT_NE (editor, 0u);
        EXPECT_EQ (screen.sizeOf (editor), std::make_pair (630u, 360u));
        EXPECT_GT (screen.colours (editor), 50u);

        second.gui->destroy (second.clap.plugin);
        EXPECT_TRUE (second.guiHost.timers.empty());
        EXPECT_TRUE (second.guiHost.fds.empty());
        for (Window window : windows)
            XDestroyWindow (screen.display, window);
    }
    dlclose (lib);
}

} // namespace
