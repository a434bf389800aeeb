#pragma once

#include <functional>

namespace bolk::shell {

// What the running copy does when a second start asks it to come forward; set once the window
// exists (a request before that finds the window about to be shown anyway). Main thread only.
void on_second_start(std::function<void()> bring_forward);

}  // namespace bolk::shell
