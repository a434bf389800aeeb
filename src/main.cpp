#include "core/supervisor.h"
#include "shell/start.h"

int main(int argc, char** argv) {
    // A second start only brings the running copy's window forward: nothing else may run first.
    if (bolk::shell::forward_to_running_copy()) return 0;

    // A core that an earlier run of this program left behind (killed, crashed) is stopped
    // before anything else, so that it neither holds the ports nor keeps its proxy on.
    bolk::stop_recorded_core();

    bolk::shell::start_app(argc, argv);
}
