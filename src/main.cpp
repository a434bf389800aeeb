#include "core/supervisor.h"
#include "shell/app.h"

int main(int argc, char** argv) {
    // A core that an earlier run of this program left behind (killed, crashed) is stopped
    // before anything else, so that it neither holds the ports nor keeps its proxy on.
    bolk::stop_recorded_core();

    bolk::shell::start_app(argc, argv);
}
