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

// Runs start, the engine's start-up (StartEngine, engine/api/engine_start.h),
// unless it ran since the shut-down chain last ran; a call on another thread
// meanwhile returns when it is done.
void StartOnce(const std::function<void()>& start);
// True between the start-up and the end of the shut-down chain.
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
