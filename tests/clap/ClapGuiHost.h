#pragma once

// A host's side of the CLAP editor for the tests: the timers and file descriptors it lends the
// editor and the sizes the editor asks for, an instance with the editor's extensions and the
// host's loop, and an X11 display with a window of the host's to embed the editor in.

#include "ClapTestHost.h"

// Xlib last: its macros (None, Bool) would clash with names in what is included before it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tavclap
{

// The host's side of the editor: its timers, the descriptors it watches, the sizes the editor
// asks for, and which of these extensions it offers at all.
struct GuiHost
{
    GuiHost (bool withTimers, bool withFds) : offerTimers (withTimers), offerFds (withFds) {}

    bool offerTimers, offerFds;
    std::map<clap_id, std::uint32_t> timers; // id, period
    std::set<int> fds;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resizeRequests;
    clap_id nextTimer = 7;

    static GuiHost& of (const clap_host_t* h) { return *static_cast<GuiHost*> (static_cast<Instance*> (h->host_data)->extensionsContext()); }

    clap_host_timer_support_t timerSupport {
        [] (const clap_host_t* h, std::uint32_t period, clap_id* id)
        {
            *id = of (h).nextTimer++;
            of (h).timers[*id] = period;
            return true;
        },
        [] (const clap_host_t* h, clap_id id) { return of (h).timers.erase (id) == 1; } };
    clap_host_posix_fd_support_t fdSupport {
        [] (const clap_host_t* h, int fd, clap_posix_fd_flags_t) { return of (h).fds.insert (fd).second; },
        [] (const clap_host_t*, int, clap_posix_fd_flags_t) { return true; },
        [] (const clap_host_t* h, int fd) { return of (h).fds.erase (fd) == 1; } };
    clap_host_gui_t gui { [] (const clap_host_t*) {},
        [] (const clap_host_t* host, std::uint32_t w, std::uint32_t h)
        {
            of (host).resizeRequests.emplace_back (w, h);
            return true;
        },
        [] (const clap_host_t*) { return true; }, [] (const clap_host_t*) { return true; }, [] (const clap_host_t*, bool) {} };

    MoreExtensions offer()
    {
        return { [] (void* self, const char* id) -> const void*
            {
                auto& host = *static_cast<GuiHost*> (self);
                if (std::strcmp (id, CLAP_EXT_TIMER_SUPPORT) == 0)
                    return host.offerTimers ? &host.timerSupport : nullptr;
                if (std::strcmp (id, CLAP_EXT_POSIX_FD_SUPPORT) == 0)
                    return host.offerFds ? &host.fdSupport : nullptr;
                if (std::strcmp (id, CLAP_EXT_GUI) == 0)
                    return &host.gui;
                return nullptr;
            },
            this };
    }
};

// An instance with the editor's extensions, as a host holds it.
struct EditorHost
{
    GuiHost guiHost;
    tavclap::Instance clap;
    const clap_plugin_gui_t* gui;
    const clap_plugin_timer_support_t* timer;
    const clap_plugin_posix_fd_support_t* fd;

    explicit EditorHost (const clap_plugin_entry_t& entry, bool timers = true, bool fds = true)
        : guiHost (timers, fds), clap (entry, "org.tavik.tavik", guiHost.offer()),
          gui (static_cast<const clap_plugin_gui_t*> (clap.extension (CLAP_EXT_GUI))),
          timer (static_cast<const clap_plugin_timer_support_t*> (clap.extension (CLAP_EXT_TIMER_SUPPORT))),
          fd (static_cast<const clap_plugin_posix_fd_support_t*> (clap.extension (CLAP_EXT_POSIX_FD_SUPPORT)))
    {
    }

    bool create() { return gui->create (clap.plugin, CLAP_WINDOW_API_X11, false); }

    // The host's loop for a while: the descriptors that are ready, then the timers.
    void pump (Display* display, int rounds = 20)
    {
        for (int r = 0; r < rounds; ++r)
        {
            std::vector<pollfd> ready;
            for (int f : guiHost.fds)
                ready.push_back ({ f, POLLIN, 0 });
            if (! ready.empty() && poll (ready.data(), ready.size(), 0) > 0)
                for (const auto& p : ready)
                    if ((p.revents & POLLIN) != 0)
                        fd->on_fd (clap.plugin, p.fd, CLAP_POSIX_FD_READ);
            const auto ids = guiHost.timers;
            for (const auto& [id, period] : ids)
                timer->on_timer (clap.plugin, id);
            if (display != nullptr)
                XSync (display, False);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    std::pair<std::uint32_t, std::uint32_t> size()
    {
        std::uint32_t w = 0, h = 0;
        if (! gui->get_size (clap.plugin, &w, &h))
            return { 0, 0 };
        return { w, h };
    }
};

// A display of the test's own, with a host's window on it.
struct Screen
{
    Display* display = XOpenDisplay (nullptr);
    Window parent = 0;

    Screen()
    {
        if (display == nullptr)
            return;
        // Like a toolkit's host, report X errors without ending the process.
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 2400, 1400, 0, 0, 0);
        XMapWindow (display, parent);
        XSync (display, False);
    }
    ~Screen()
    {
        if (display == nullptr)
            return;
        XDestroyWindow (display, parent);
        XCloseDisplay (display);
    }

    std::vector<Window> children() const
    {
        Window root = 0, up = 0, *list = nullptr;
        unsigned n = 0;
        std::vector<Window> result;
        if (XQueryTree (display, parent, &root, &up, &list, &n) != 0)
            result.assign (list, list + n);
        if (list != nullptr)
            XFree (list);
        return result;
    }

    std::pair<std::uint32_t, std::uint32_t> sizeOf (Window w) const
    {
        XWindowAttributes a {};
        XGetWindowAttributes (display, w, &a);
        return { (std::uint32_t) a.width, (std::uint32_t) a.height };
    }

    // How many colours the window shows: a painted editor shows many, an unpainted one few.
    std::size_t colours (Window w) const
    {
        const auto [width, height] = sizeOf (w);
        XImage* image = XGetImage (display, w, 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return 0;
        std::set<unsigned long> seen;
        for (std::uint32_t y = 0; y < height; y += 3)
            for (std::uint32_t x = 0; x < width; x += 3)
                seen.insert (XGetPixel (image, (int) x, (int) y));
        XDestroyImage (image);
        return seen.size();
    }
};

} // namespace tavclap
