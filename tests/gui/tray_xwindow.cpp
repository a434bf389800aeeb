// Looks at and closes the top-level windows of one process on the X display the way a window
// manager would, for tests that have no window manager:
//   tray_xwindow state PID   prints {"windows":[{"id":N,"title":T,"viewable":B},...]}
//   tray_xwindow close PID   sends each of them the close request (WM_DELETE_WINDOW), as the
//                            close button does, and prints the same list
// Windows of the process are those whose _NET_WM_PID is PID; the toolkit's hidden client-leader
// window and override-redirect popups are left out.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long cardinal(Display* d, Window w, Atom property, Atom type, bool* found) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    *found = false;
    long value = 0;
    if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (actual == type && format == 32 && count == 1) {
            value = reinterpret_cast<long*>(data)[0];
            *found = true;
        }
        XFree(data);
    }
    return value;
}

std::string title(Display* d, Window w) {
    XTextProperty text;
    std::string out;
    if (XGetWMName(d, w, &text) && text.value) {
        out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
        XFree(text.value);
    }
    return out;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "state") != 0 && std::strcmp(argv[1], "close") != 0)) {
        std::fprintf(stderr, "usage: tray_xwindow state|close PID\n");
        return 2;
    }
    const bool close = std::strcmp(argv[1], "close") == 0;
    const long pid = std::strtol(argv[2], nullptr, 10);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "tray_xwindow: cannot open the display\n");
        return 1;
    }
    const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    const Atom client_leader = XInternAtom(d, "WM_CLIENT_LEADER", False);
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);

    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(d, root, &root, &parent, &children, &count);
    std::vector<Window> mine;
    for (unsigned int i = 0; i < count; ++i) {
        const Window w = children[i];
        bool found = false;
        if (cardinal(d, w, net_wm_pid, XA_CARDINAL, &found) != pid || !found) continue;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, w, &attrs) || attrs.override_redirect) continue;
        // The client leader names itself as leader; it is never shown.
        if (static_cast<Window>(cardinal(d, w, client_leader, XA_WINDOW, &found)) == w && found)
            continue;
        mine.push_back(w);
    }
    if (children) XFree(children);

    std::string out = "{\"windows\":[";
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const Window w = mine[i];
        if (close) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(delete_window);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &ev);
        }
        XWindowAttributes attrs;
        XGetWindowAttributes(d, w, &attrs);
        if (i) out += ",";
        out += "{\"id\":" + std::to_string(w) + ",\"title\":" + json_string(title(d, w)) +
               ",\"viewable\":" + (attrs.map_state == IsViewable ? "true" : "false") + "}";
    }
    out += "]}";
    XSync(d, False);
    XCloseDisplay(d);
    std::printf("%s\n", out.c_str());
    return 0;
}
