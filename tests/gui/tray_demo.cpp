// A small stand-in for the desktop program around the real tray and setup step: a plain GTK
// window "main" (no page) with the program's close and exit behaviour, so that the tray can be
// tested without the webview. It reports on standard output, one JSON line each:
//   {"event":"setup","ok":true} / {"event":"setup","ok":false,"error":...}   (then exit 101)
//   {"event":"shown","visible":B}      show_main_window ran
//   {"event":"emit","name":N,"payload":P}
//   {"event":"exit","code":C}          the loop ended; the tray is gone, the process ends with C
// and reads commands from standard input: "hide" (as a close request does), "state".
// Icon: --icon FILE (a PNG), --no-icon, or by default a generated 48x48 picture whose pixel (0,0)
// is R 0x11 G 0x22 B 0x33 A 0x80 and every other pixel R 0xc0 G 0x40 B 0x20 A 0xff.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "shell/gtk/tray/tray_icon.h"
#include "shell/setup.h"
#include "shell/shell.h"

namespace {

struct Demo {
    GtkWidget* window = nullptr;
    std::string icon_png;
    int exit_code = 0;
};

Demo& demo() {
    static Demo d;
    return d;
}

void report(const bolk::Json& j) {
    std::cout << j.dump() << std::endl;
}

std::string generated_icon() {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(pb, 0xc04020ff);
    guint8* px = gdk_pixbuf_get_pixels(pb);
    px[0] = 0x11;
    px[1] = 0x22;
    px[2] = 0x33;
    px[3] = 0x80;
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    std::string png(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return png;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
    std::string cmd = line ? line : "";
    g_free(line);
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
    if (cmd == "hide") {
        gtk_widget_hide(demo().window);
        report({{"event", "hidden"}});
    } else if (cmd == "state") {
        report({{"event", "state"},
                {"visible", static_cast<bool>(gtk_widget_get_visible(demo().window))}});
    }
    return G_SOURCE_CONTINUE;
}

// The demo's shell: its window in place of the program's, reports in place of the page.
struct DemoShell final : bolk::shell::Shell {
    void show_window() override {
        GtkWindow* w = GTK_WINDOW(demo().window);
        gtk_widget_show(demo().window);
        gtk_window_deiconify(w);
        gtk_window_present(w);
        report({{"event", "shown"},
                {"visible", static_cast<bool>(gtk_widget_get_visible(demo().window))}});
    }
    void toggle_maximize() override {}
    void quit(int code) override {
        demo().exit_code = code;
        gtk_main_quit();
    }
    void run_script(const std::string&) override {}
    void open_url(const std::string&, std::function<void(const std::string&)> done) override {
        done("not supported");
    }
    bolk::Expected<bool> show_tray(bolk::shell::tray::TrayIconOptions options) override {
        return bolk::shell::tray::build_tray_icon(std::move(options));
    }
};

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Demo& d = demo();
    d.icon_png = generated_icon();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-icon") {
            d.icon_png.clear();
        } else if (arg == "--icon" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            d.icon_png = ss.str();
        }
    }

    d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(d.window), "bolk");
    gtk_window_set_default_size(GTK_WINDOW(d.window), 320, 200);
    g_signal_connect(d.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    gtk_widget_show_all(d.window);

    static DemoShell shell;
    auto emit = [](const std::string& name) {
        report({{"event", "emit"}, {"name", name}, {"payload", nullptr}});
    };
    std::string error;
    if (!bolk::shell::setup_shell(shell, emit, d.icon_png, &error)) {
        report({{"event", "setup"}, {"ok", false}, {"error", error}});
        std::_Exit(101);
    }
    report({{"event", "setup"}, {"ok", true}});

    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
    gtk_main();
    bolk::shell::tray::remove_tray_icons();
    report({{"event", "exit"}, {"code", d.exit_code}});
    // Ends like the program does: without running the toolkit's teardown.
    std::_Exit(d.exit_code);
}
