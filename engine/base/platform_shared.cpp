// The parts of the platform layer that every system shares: threads through
// the standard library, the window's hooks, and the program's end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/base/context.h"
#include "engine/base/platform.h"

namespace keyscope {

namespace {

class TStdThread : public TThread {
 public:
  explicit TStdThread(std::function<void()> work) : thread_(std::move(work)) {}
  ~TStdThread() override { TStdThread::Join(); }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TThread> Platform::StartThread(std::function<void()> work) {
  try {
    // The work runs under the engine context of the thread that starts it.
    return std::make_unique<TStdThread>([&context = CurrentContext(), work = std::move(work)] {
      TContextScope scope(context);
      work();
    });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the caller works alone
  }
}

int Platform::ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, 1024));
}

bool Platform::ProcessMessages() {
  return MessageHook ? MessageHook() : false;
}

void Platform::ShowError(const std::string& line) {
  if (ErrorBoxHook) {
    ErrorBoxHook(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Platform::Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace keyscope
