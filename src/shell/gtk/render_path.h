#pragma once

namespace bolk::shell {

// Chooses how WebKit draws the page, before anything of WebKit exists: its DMA-BUF renderer
// (GL in the web process) only where a GPU does the GL; otherwise WebKit's path without it,
// since GL on the CPU cost far more for this page, and then no GL in this process at all. A
// choice the user made through WEBKIT_DISABLE_DMABUF_RENDERER=0, GDK_GL or
// WEBKIT_WEB_RENDER_DEVICE_FILE stands.
void choose_rendering_path();

// Whether this machine has a GPU render node that a hardware driver serves.
bool gpu_render_node_present();

}  // namespace bolk::shell
