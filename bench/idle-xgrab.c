// A fingerprint of what the X display shows in one rectangle of the screen, for
// bench/idle-bench.js: the program run without WebDriver has no other way to tell whether its power
// button's water moves. Prints one FNV-1a hash of the rectangle's pixels.
//   idle-xgrab X Y WIDTH HEIGHT
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: idle-xgrab X Y WIDTH HEIGHT\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "idle-xgrab: no X display\n");
        return 1;
    }
    const int x = atoi(argv[1]), y = atoi(argv[2]);
    const unsigned w = (unsigned)atoi(argv[3]), h = (unsigned)atoi(argv[4]);
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap);
    if (!img) {
        fprintf(stderr, "idle-xgrab: the rectangle is not on the screen\n");
        XCloseDisplay(d);
        return 1;
    }
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned j = 0; j < h; j++)
        for (unsigned i = 0; i < w; i++) {
            hash ^= (uint64_t)XGetPixel(img, (int)i, (int)j);
            hash *= 1099511628211ULL;
        }
    printf("%016llx\n", (unsigned long long)hash);
    XDestroyImage(img);
    XCloseDisplay(d);
    return 0;
}
