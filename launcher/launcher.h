// The service launcher: starts one command as its child, forwards the termination and user
// signals to it, waits for it and ends with the child's outcome.
//
// Run is the whole program and owns the process's signal state; call it once, from the main
// thread of a single-threaded process.
#pragma once

namespace velbrook::launcher {

// Called after the forwarded signals are blocked and before the child starts. Tests use it
// to send a signal in that window; the program passes none.
using PreStartHook = void (*)();

// Runs `argv[1] argv[2...]` as the child and returns the launcher's exit status. When the
// child dies of a signal, Run raises that signal in this process and returns 128 plus the
// signal only if the process survives it.
int Run(int argc, char** argv, PreStartHook pre_start = nullptr);

}  // namespace velbrook::launcher
