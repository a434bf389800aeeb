/* Benchmark probe, preloaded into a WebKitGTK program (LD_PRELOAD): on the first page load that
 * finishes in any webview, writes the CLOCK_MONOTONIC time in nanoseconds to the file named by
 * BOLK_LOADPROBE_OUT. Works the same for every program that loads its page through
 * webkit_web_view_load_uri, so that two programs are timed alike. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static int reported;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED || reported) return;
    reported = 1;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const char* out = getenv("BOLK_LOADPROBE_OUT");
    FILE* f = out ? fopen(out, "w") : NULL;
    if (!f) return;
    fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fclose(f);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    static void (*real)(WebKitWebView*, const gchar*);
    if (!real)
        real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    real(view, uri);
}
