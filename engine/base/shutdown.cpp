// The shut-down chain and the engine's start-up order.
#include "engine/base/shutdown.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/disk_file.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"

namespace keyscope {

namespace {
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
    std::function<void()> step = std::move(chain.back());
    chain.pop_back();
    if (step) step();
  }
  std::lock_guard<std::mutex> lock(g_startMutex);
  g_started = false;
}

bool EngineStarted() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  return g_started;
}

void StartEngine() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_started) return;
  g_started = true;
  InitCaseTables();
  InitSettings();
  InitErrorReporting();
  InitOpenFiles();
}

void Halt(int code) {
  RunShutdown();
  Env().Exit(code);
  std::abort();  // Exit does not return
}

void RequestQuit(int code) {
  if (!g_quitRequested) g_quitCode = code;
  g_quitRequested = true;
}

bool QuitRequested() {
  return g_quitRequested;
}

void HaltIfQuitRequested() {
  if (!g_quitRequested) return;
  g_quitRequested = false;
  Halt(g_quitCode);
}

}  // namespace keyscope
