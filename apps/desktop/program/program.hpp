// The desktop program's whole life on its main thread: the open-file limit,
// the application context, the single-instance guard, logging, GTK, the
// shell with its window-event handler and command dispatcher, the setup hook
// once the main loop runs, and the final exit (placement saved, a running
// capture stopped). Returns the process's exit status; a display that cannot
// be opened is a text on standard error and status 1.
#pragma once

namespace zavo::app {

int run(int argc, char** argv);

}  // namespace zavo::app
