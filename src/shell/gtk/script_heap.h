#pragma once

namespace bolk::shell {

// How far WebKit's script engine lets its heap grow past the live data before a full collection,
// in this process and in the page's (which inherits the environment): set before either starts
// the engine. A value the user set stands.
void choose_script_heap_growth();

}  // namespace bolk::shell
