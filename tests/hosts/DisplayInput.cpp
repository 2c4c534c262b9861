#include "tests/hosts/DisplayInput.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace
{
Display* asDisplay (void* d) { return static_cast<Display*> (d); }

// A request the server refuses (a window property a window manager would have named, on a
// display without one) is the framework's to ignore: a host installs a handler that does,
// where Xlib's own would end the process.
int ignoreError (Display*, XErrorEvent*) { return 0; }
} // namespace

DisplayInput::DisplayInput()
{
    // The host's and the plug-in's framework each talk to the display, from the host's
    // message thread and, before the editor opens, the plug-in's own.
    XInitThreads();
    XSetErrorHandler (ignoreError);

    auto* d = XOpenDisplay (nullptr);
    if (d == nullptr)
        return;

    int event = 0, error = 0, major = 0, minor = 0;
    if (! XTestQueryExtension (d, &event, &error, &major, &minor))
    {
        XCloseDisplay (d);
        return;
    }
    display = d;
}

DisplayInput::~DisplayInput()
{
    if (display != nullptr)
        XCloseDisplay (asDisplay (display));
}

void DisplayInput::flush()
{
    XSync (asDisplay (display), False);
}

void DisplayInput::moveTo (int x, int y)
{
    XTestFakeMotionEvent (asDisplay (display), -1, x, y, CurrentTime);
    flush();
}

void DisplayInput::click (int button)
{
    XTestFakeButtonEvent (asDisplay (display), (unsigned) button, True, CurrentTime);
    flush();
    XTestFakeButtonEvent (asDisplay (display), (unsigned) button, False, CurrentTime);
    flush();
}

void DisplayInput::key (unsigned long keysym, bool down)
{
    const auto code = XKeysymToKeycode (asDisplay (display), (KeySym) keysym);
    if (code != 0)
        XTestFakeKeyEvent (asDisplay (display), code, down ? True : False, CurrentTime);
}

void DisplayInput::press (const std::string& name, const std::vector<std::string>& held)
{
    for (const auto& h : held)
        key (XStringToKeysym (h.c_str()), true);
    const auto sym = XStringToKeysym (name.c_str());
    key (sym, true);
    key (sym, false);
    for (auto h = held.rbegin(); h != held.rend(); ++h)
        key (XStringToKeysym (h->c_str()), false);
    flush();
}

void DisplayInput::type (const std::string& text)
{
    auto* d = asDisplay (display);
    for (const char c : text)
    {
        const auto sym = (KeySym) (unsigned char) c;
        const auto code = XKeysymToKeycode (d, sym);
        if (code == 0)
            continue;
        // The keysym of the key's first level is the character without Shift.
        const bool shifted = XkbKeycodeToKeysym (d, code, 0, 0) != sym;
        if (shifted)
            key (XK_Shift_L, true);
        key (sym, true);
        key (sym, false);
        if (shifted)
            key (XK_Shift_L, false);
        flush();
    }
}
