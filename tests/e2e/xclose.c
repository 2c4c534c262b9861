/* Asks an X11 window to close the way a window manager's close button does: a
   WM_DELETE_WINDOW client message. Works without a window manager (as under Xvfb).

     xclose WINDOW_ID
     xclose --intern

   A program looks the protocol atoms up when it connects, and only if they exist; a bare
   X server has none until some client creates them, which --intern does.
*/
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf (stderr, "usage: xclose WINDOW_ID | --intern\n");
        return 2;
    }

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "xclose: cannot open the display\n");
        return 1;
    }

    const Atom protocols = XInternAtom (display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);
    XInternAtom (display, "WM_TAKE_FOCUS", False);
    XInternAtom (display, "_NET_WM_PING", False);

    if (strcmp (argv[1], "--intern") == 0)
    {
        XSync (display, False);
        XCloseDisplay (display);
        return 0;
    }

    const Window window = (Window) strtoul (argv[1], NULL, 0);

    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) deleteWindow;
    event.xclient.data.l[1] = CurrentTime;

    const Status sent = XSendEvent (display, window, False, NoEventMask, &event);
    XSync (display, False);
    XCloseDisplay (display);

    if (sent == 0)
    {
        fprintf (stderr, "xclose: could not send to window %s\n", argv[1]);
        return 1;
    }

    return 0;
}
