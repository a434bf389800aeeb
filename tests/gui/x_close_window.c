// Asks the window(s) named <title> to close the way a window manager's close button does: a
// WM_DELETE_WINDOW message. Exits 1 when no such window exists.
//   x-close-window bolk
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Walks the tree depth-first from w and sends WM_DELETE_WINDOW to every window whose WM_NAME
// equals title exactly. It returns 1 if any window in the subtree matched, and keeps descending
// below matches.
static int close_named(Display* dpy, Window w, const char* title, Atom protocols, Atom del) {
    int found = 0;
    char* name = NULL;
    if (XFetchName(dpy, w, &name) && name) {
        if (strcmp(name, title) == 0) {
            XEvent ev;
            memset(&ev, 0, sizeof ev);
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = (long)del;
            ev.xclient.data.l[1] = CurrentTime;
            // With no event mask, the message goes only to the client that owns the window.
            XSendEvent(dpy, w, False, NoEventMask, &ev);
            found = 1;
        }
        XFree(name);
    }
    Window root, parent, *kids = NULL;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &kids, &n)) {
        for (unsigned int i = 0; i < n; ++i)
            found |= close_named(dpy, kids[i], title, protocols, del);
        if (kids) XFree(kids);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: x-close-window <title>\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "x-close-window: cannot open display\n");
        return 2;
    }
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    // Starts from the root, so every window on the default screen is searched.
    int found = close_named(dpy, DefaultRootWindow(dpy), argv[1], protocols, del);
    // Pushes the queued messages to the server before the connection closes.
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return found ? 0 : 1;
}
