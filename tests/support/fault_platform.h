// A fault-injecting platform for tests.
//
// Installed for its lifetime (the previous platform comes back afterwards), it
// passes every call to the POSIX platform except where a test asked otherwise:
//   - Fail(op, n, error, times): the n-th call of op from now (1 = the next)
//     fails with the DOS error, and so do the times-1 calls after it
//     (times < 0: every call from the n-th on);
//   - ShortTransfer(op, n, bytes): the n-th Read or Write moves at most bytes;
//   - SetAttributes(path, bits): what GetAttributes reports for that path;
//   - a fake clock: every CurrentTime call moves it on by ClockStep seconds,
//     so a five-second retry takes a handful of calls and no real time;
//   - ProcessMessages is counted, and can report a quit on its n-th call;
//   - CurrentDate reports FakeDate;
//   - Exit records the code and throws HaltedError instead of ending the test
//     (with ThrowOnExit false it ends the process: for death tests).
// Calls(op) counts the calls of each primitive.
#pragma once

#include <array>
#include <climits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/platform.h"

namespace keyscope::testing {

enum class Op {
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kClose,
  kSeek,
  kSeekEnd,  // a seek to the end (a size query); counted as a kSeek too
  kSetEnd,
  kCommit,
  kLock,
  kUnlock,
  kAttributes,
  kCreateAside,  // a rebuild's or a create's new file
  kPublish,      // the rename that puts it in place
  kBackup,       // the second name of the file it replaces
  kLockBytes,    // a lock scheme's byte lock
  kUnlockBytes,
  kCount
};

// Thrown by FaultPlatform::Exit so a test sees the halt and goes on.
struct HaltedError : std::runtime_error {
  explicit HaltedError(int code) : std::runtime_error("halted"), code(code) {}
  int code;
};

class FaultPlatform : public Platform {
 public:
  FaultPlatform() { previous_ = SetPlatform(this); }
  ~FaultPlatform() override { SetPlatform(previous_); }
  FaultPlatform(const FaultPlatform&) = delete;
  FaultPlatform& operator=(const FaultPlatform&) = delete;

  void Fail(Op op, int nth, int16_t error, int times = 1) {
    Slot& s = slot(op);
    s.failFrom = s.calls + nth;
    s.failUntil = times < 0 ? INT32_MAX : s.failFrom + times - 1;
    s.error = error;
  }
  void ShortTransfer(Op op, int nth, uint32_t bytes) {
    Slot& s = slot(op);
    s.shortAt = s.calls + nth;
    s.shortBytes = bytes;
  }
  void SetAttributes(const std::string& path, int32_t attrs) { attributes_[path] = attrs; }
  int Calls(Op op) const { return slots_[static_cast<size_t>(op)].calls; }

  // Fake clock.
  int ClockSecond = 0;  // 0..59, wraps like a real clock
  int ClockStep = 1;    // seconds added by every CurrentTime call
  int TimeCalls = 0;

  DateParts FakeDate{2024, 2, 29, 4};

  // Messages.
  int MessageCalls = 0;
  int QuitOnMessageCall = 0;  // 0: never
  int SleepCalls = 0;

  std::vector<int> ExitCodes;
  std::vector<std::string> ShownErrors;
  bool EchoErrors = false;  // also pass shown lines to standard error
  bool ThrowOnExit = true;

  int32_t OpenFile(const std::string& path, uint8_t mode) override {
    if (int16_t e = Inject(Op::kOpen)) return FailWith(e);
    return Platform::OpenFile(path, mode);
  }
  int32_t CreateFile(const std::string& path) override {
    if (int16_t e = Inject(Op::kCreate)) return FailWith(e);
    return Platform::CreateFile(path);
  }
  int32_t Read(int32_t handle, void* buffer, uint32_t count) override {
    if (int16_t e = Inject(Op::kRead)) return FailWith(e);
    return Platform::Read(handle, buffer, Shorten(Op::kRead, count));
  }
  // A read at a place counts as the seek and the read it stands for.
  int32_t ReadAt(int32_t handle, int64_t offset, void* buffer, uint32_t count) override {
    if (int16_t e = Inject(Op::kSeek)) return FailWith(e);
    if (int16_t e = Inject(Op::kRead)) return FailWith(e);
    return Platform::ReadAt(handle, offset, buffer, Shorten(Op::kRead, count));
  }
  int32_t Write(int32_t handle, const void* buffer, uint32_t count) override {
    if (int16_t e = Inject(Op::kWrite)) return FailWith(e);
    return Platform::Write(handle, buffer, Shorten(Op::kWrite, count));
  }
  void Close(int32_t handle) override {
    if (int16_t e = Inject(Op::kClose)) {
      LastError = e;
      return;
    }
    Platform::Close(handle);
  }
  int64_t Seek(int32_t handle, int64_t offset, int origin) override {
    if (int16_t e = Inject(Op::kSeek)) return FailWith(e);
    if (origin == 2) {
      if (int16_t e = Inject(Op::kSeekEnd)) return FailWith(e);
    }
    return Platform::Seek(handle, offset, origin);
  }
  bool SetEndOfFile(int32_t handle, int64_t size) override {
    if (int16_t e = Inject(Op::kSetEnd)) return FailWith(e), false;
    return Platform::SetEndOfFile(handle, size);
  }
  int16_t Commit(int32_t handle) override {
    if (int16_t e = Inject(Op::kCommit)) return LastError = e;
    return Platform::Commit(handle);
  }
  int16_t LockRegion(int32_t handle, uint32_t offset, uint32_t length) override {
    if (int16_t e = Inject(Op::kLock)) return LastError = e;
    return Platform::LockRegion(handle, offset, length);
  }
  int16_t LockBytes(int32_t handle, uint64_t offset, uint64_t length, bool write) override {
    if (int16_t e = Inject(Op::kLockBytes)) return LastError = e;
    return Platform::LockBytes(handle, offset, length, write);
  }
  int16_t UnlockBytes(int32_t handle, uint64_t offset, uint64_t length) override {
    if (int16_t e = Inject(Op::kUnlockBytes)) return LastError = e;
    return Platform::UnlockBytes(handle, offset, length);
  }
  int16_t UnlockRegion(int32_t handle, uint32_t offset, uint32_t length) override {
    if (int16_t e = Inject(Op::kUnlock)) return LastError = e;
    return Platform::UnlockRegion(handle, offset, length);
  }
  int32_t CreateAside(const std::string& target) override {
    if (int16_t e = Inject(Op::kCreateAside)) return FailWith(e);
    return Platform::CreateAside(target);
  }
  int16_t PublishAside(int32_t handle, const std::string& target, bool replace) override {
    if (int16_t e = Inject(Op::kPublish)) return LastError = e;
    return Platform::PublishAside(handle, target, replace);
  }
  int16_t LinkBackup(const std::string& target, const std::string& backup) override {
    if (int16_t e = Inject(Op::kBackup)) return LastError = e;
    return Platform::LinkBackup(target, backup);
  }
  int32_t GetAttributes(const std::string& path) override {
    if (int16_t e = Inject(Op::kAttributes)) return FailWith(e);
    auto it = attributes_.find(path);
    if (it != attributes_.end()) {
      LastError = 0;
      return it->second;
    }
    return Platform::GetAttributes(path);
  }

  DateParts CurrentDate() override { return FakeDate; }
  TimeParts CurrentTime() override {
    ++TimeCalls;
    TimeParts t{12, 0, static_cast<uint16_t>(ClockSecond), 0};
    ClockSecond = (ClockSecond + ClockStep) % 60;
    return t;
  }
  void Sleep(int) override { ++SleepCalls; }
  bool ProcessMessages() override {
    ++MessageCalls;
    return QuitOnMessageCall != 0 && MessageCalls >= QuitOnMessageCall;
  }
  void ShowError(const std::string& line) override {
    ShownErrors.push_back(line);
    if (EchoErrors) Platform::ShowError(line);
  }
  [[noreturn]] void Exit(int code) override {
    ExitCodes.push_back(code);
    if (!ThrowOnExit) Platform::Exit(code);
    throw HaltedError(code);
  }

 private:
  struct Slot {
    int calls = 0;
    int failFrom = 0, failUntil = -1;
    int16_t error = 0;
    int shortAt = 0;
    uint32_t shortBytes = 0;
  };
  Slot& slot(Op op) { return slots_[static_cast<size_t>(op)]; }
  // Counts the call; the DOS error to fail it with, or 0. Calls come from
  // the threads of a rebuild too.
  int16_t Inject(Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slot(op);
    ++s.calls;
    return s.calls >= s.failFrom && s.calls <= s.failUntil ? s.error : 0;
  }
  uint32_t Shorten(Op op, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slot(op);
    return s.calls == s.shortAt && count > s.shortBytes ? s.shortBytes : count;
  }
  int32_t FailWith(int16_t error) {
    LastError = error;
    return -1;
  }

  Platform* previous_ = nullptr;
  std::mutex mutex_;
  std::array<Slot, static_cast<size_t>(Op::kCount)> slots_{};
  std::map<std::string, int32_t> attributes_;
};

}  // namespace keyscope::testing
