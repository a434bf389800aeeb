#include "shell/gtk/render_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/gtk/program_env.h"

namespace bolk::shell {

namespace fs = std::filesystem;

bool gpu_render_node_present() {
    // Mesa told to draw on the CPU makes any node moot.
    if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE"); soft && *soft && *soft != '0')
        return false;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/dev/dri", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("renderD", 0) != 0 || ::access(e.path().c_str(), R_OK | W_OK) != 0) continue;
        // Virtual nodes without a GPU behind them (vgem, vkms) leave GL to the CPU.
        const fs::path driver =
            fs::read_symlink(fs::path("/sys/class/drm") / name / "device" / "driver", ec);
        const std::string d = ec ? std::string() : driver.filename().string();
        if (d != "vgem" && d != "vkms") return true;
    }
    return false;
}

void choose_rendering_path() {
    const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    if (dmabuf && std::string(dmabuf) == "0") return;
    if (gpu_render_node_present()) return;
    // On a quiet machine without a GPU the connected window took 2.6 cores through the DMA-BUF
    // renderer (GL on the CPU) against 0.42 without it; bench/render-path.js measures both paths.
    set_own_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // Without that renderer this process draws the page's frames with cairo and needs no GL, yet
    // GTK would still open GLX to rank the screen's visuals, and WebKit EGL to ask which render
    // node the page should use: each loads Mesa, whose software driver brings LLVM, about 24 MiB
    // of this process's memory for nothing. A named node (none exists: there is no GPU) spares
    // WebKit the question; the page's process still has its own GL.
    set_own_env("GDK_GL", "disable");
    set_own_env("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
}

}  // namespace bolk::shell
