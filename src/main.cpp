#include "shell/gtk/app.h"

int main(int argc, char** argv) { bolk::shell::start_app(argc, argv); }
