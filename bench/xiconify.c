/* Minimises or restores an X11 window the way a window manager does, for a display without
   one (Xvfb): WM_STATE set to IconicState and the window unmapped, or NormalState and mapped.
   Programs learn they are minimised from WM_STATE.

     xiconify WINDOW_ID iconic|normal
*/
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main (int argc, char** argv)
{
    if (argc != 3 || (strcmp (argv[2], "iconic") != 0 && strcmp (argv[2], "normal") != 0))
    {
        fprintf (stderr, "usage: xiconify WINDOW_ID iconic|normal\n");
        return 2;
    }

    Display* display = XOpenDisplay (NULL);
    if (display == NULL)
    {
        fprintf (stderr, "xiconify: cannot open the display\n");
        return 1;
    }

    const Window window = (Window) strtoul (argv[1], NULL, 0);
    const int iconic = strcmp (argv[2], "iconic") == 0;
    const Atom wmState = XInternAtom (display, "WM_STATE", False);
    const long state[2] = { iconic ? IconicState : NormalState, None };

    XChangeProperty (display, window, wmState, wmState, 32, PropModeReplace, (const unsigned char*) state, 2);
    if (iconic)
        XUnmapWindow (display, window);
    else
        XMapWindow (display, window);

    XSync (display, False);
    XCloseDisplay (display);
    return 0;
}
