#include "shell/start.h"

int main(int argc, char** argv) {
    // A second start only brings the running copy's window forward: nothing else may run first.
    if (bolk::shell::forward_to_running_copy()) return 0;
    bolk::shell::start_app(argc, argv);
}
