// The shut-down chain, the start-up's guard and the program's end.
#include "engine/base/shutdown.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/platform.h"

namespace keyscope {

namespace {
// Built at first use, so a step can be installed even while other units' statics are still being
// initialized.
std::vector<std::function<void()>>& Chain() {
  static std::vector<std::function<void()>> chain;
  return chain;
}
// Start-up may be asked for on several threads at once.
std::mutex g_startMutex;
bool g_started = false;
std::atomic<bool> g_quitRequested{false};
std::atomic<int> g_quitCode{0};
}  // namespace

void InstallShutdown(std::function<void()> step) {
  Chain().push_back(std::move(step));
}

void RunShutdown() {
  auto& chain = Chain();
  while (!chain.empty()) {
    // Taken off the chain before it runs, so a step that re-enters RunShutdown is not run twice.
    std::function<void()> step = std::move(chain.back());
    chain.pop_back();
    if (step) step();
  }
  // Locked only after the steps, which may therefore call EngineStarted.
  std::lock_guard<std::mutex> lock(g_startMutex);
  g_started = false;
}

bool EngineStarted() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  return g_started;
}

void StartOnce(const std::function<void()>& start) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_started) return;
  g_started = true;
  // Runs with g_startMutex held, so start must not call StartOnce, EngineStarted or RunShutdown.
  start();
}

void Halt(int code) {
  RunShutdown();
  Env().Exit(code);
  std::abort();  // Exit does not return
}

void RequestQuit(int code) {
  // The first request's code stays: 3, then 5, ends with 3.
  if (!g_quitRequested) g_quitCode = code;
  g_quitRequested = true;
}

bool QuitRequested() {
  return g_quitRequested;
}

void HaltIfQuitRequested() {
  if (!g_quitRequested) return;
  // Cleared first, so file operations inside shut-down steps do not halt again.
  g_quitRequested = false;
  Halt(g_quitCode);
}

}  // namespace keyscope
