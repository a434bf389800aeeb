/*
 * Turns PNG bytes into tray pixmaps. A GdkPixbufLoader decodes the bytes and the image is checked
 * to be 8-bit RGB. to_argb then repacks it, and each smaller panel size is made with
 * gdk_pixbuf_scale_simple and repacked the same way.
 */
#include "shell/gtk/tray/icon_pixmap.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <memory>

namespace bolk::shell::tray {
namespace {

// Panel icon sizes that hosts ask for; offering them spares every host its own (often blurry)
// down-scaling of a large picture.
constexpr std::array<int, 6> kPanelSizes = {64, 48, 32, 24, 22, 16};

// Lets unique_ptr drop the pixbuf's reference on every return path.
struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

IconPixmap to_argb(GdkPixbuf* pixbuf) {
    IconPixmap out;
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out.argb.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        // Rows may be padded, so each row starts at y * stride rather than where the previous
        // row's pixels ended.
        const guint8* p = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < out.width; ++x, p += channels) {
            // RGB(A) becomes A, R, G, B, and a pixel without alpha is opaque; for example, bytes
            // 10, 20, 30, 128 come out as 128, 10, 20, 30.
            out.argb.push_back(alpha ? p[3] : 0xff);
            out.argb.push_back(p[0]);
            out.argb.push_back(p[1]);
            out.argb.push_back(p[2]);
        }
    }
    return out;
}

}  // namespace

Expected<std::vector<IconPixmap>> icon_pixmaps_from_png(const std::string& png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (loader) {
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    &error)) {
            // close can report truncated data even after every write succeeded; after a failed
            // write it gets nullptr, so the first error is not overwritten.
            gdk_pixbuf_loader_close(loader, &error);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
    }
    Pixbuf image;
    if (!error && loader) {
        GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf, so a reference is taken before the loader is released.
        if (decoded) image.reset(GDK_PIXBUF(g_object_ref(decoded)));
    }
    if (loader) g_object_unref(loader);
    if (error) {
        std::string text = error->message;
        g_error_free(error);
        return Expected<std::vector<IconPixmap>>::failure(std::move(text));
    }
    if (!image) {
        return Expected<std::vector<IconPixmap>>::failure("the icon holds no image");
    }
    // The decoder hands out 8-bit RGB(A); anything else would need a conversion we never meet.
    if (gdk_pixbuf_get_colorspace(image.get()) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(image.get()) != 8) {
        return Expected<std::vector<IconPixmap>>::failure("the icon is not an 8-bit RGB image");
    }

    std::vector<IconPixmap> pixmaps;
    pixmaps.push_back(to_argb(image.get()));
    const int width = gdk_pixbuf_get_width(image.get());
    const int height = gdk_pixbuf_get_height(image.get());
    const int side = std::max(width, height);
    for (int size : kPanelSizes) {
        if (size >= side) continue;
        // Keep the aspect of a picture that is not square.
        const int w = std::max(1, width * size / side);
        const int h = std::max(1, height * size / side);
        Pixbuf scaled(gdk_pixbuf_scale_simple(image.get(), w, h, GDK_INTERP_HYPER));
        if (scaled) pixmaps.push_back(to_argb(scaled.get()));
    }
    return pixmaps;
}

}  // namespace bolk::shell::tray
