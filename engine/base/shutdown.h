// The shut-down chain: each unit installs a step when it starts; the steps run
// in reverse order of installation at a normal end, when the error handler
// halts, and when a quit arrives during a wait.
#pragma once

#include <functional>

namespace keyscope {

// Installs a step in front of those installed before it.
void InstallShutdown(std::function<void()> step);

// Runs every installed step, last installed first, and empties the chain.
void RunShutdown();

// The engine's start-up in its order: case tables, settings, error reporting,
// open-file registry.
void StartEngine();
// True between StartEngine and the end of the shut-down chain.
bool EngineStarted();

// Ends the program: runs the shut-down chain, then exits with code.
[[noreturn]] void Halt(int code);

// A quit that arrives while an engine operation waits is recorded here and
// carried out (Halt) when the outermost file operation has returned.
void RequestQuit(int code);
bool QuitRequested();
// Halts when a quit was requested; file operations call it on their way out.
void HaltIfQuitRequested();

}  // namespace keyscope
