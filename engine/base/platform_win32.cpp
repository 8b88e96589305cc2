// The Win32 platform: the one place where the engine calls Windows when it
// is built for it. Names are UTF-8 inside the engine and UTF-16 at every
// call; full names go to the system with the "\\?\" prefix so that long
// paths open. Win32 error numbers below 90 are the DOS numbers themselves.
#include "engine/base/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// The platform's own CreateFile and DeleteFile, not the system's macros.
#undef CreateFile
#undef DeleteFile

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/ascii.h"
#include "engine/base/context.h"
#include "engine/base/errors.h"
#include "engine/base/program_start.h"

namespace keyscope {

namespace {

// Maps a Win32 error to the DOS error number the engine works with.
int16_t DosError(DWORD err) {
  switch (err) {
    case ERROR_SUCCESS:
      return dos::kGeneralFailure;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return dos::kDiskFull;
    case ERROR_ALREADY_EXISTS:
      return dos::kFileExists;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return dos::kPathNotFound;
    case ERROR_OUTOFMEMORY:
      return dos::kNotEnoughMemory;
    case ERROR_NEGATIVE_SEEK:
      return dos::kSeekError;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return dos::kInvalidFunction;
    case ERROR_NOT_LOCKED:
      return dos::kLockViolation;
    default:
      return err < 90 ? static_cast<int16_t>(err) : dos::kGeneralFailure;
  }
}

int16_t Fail(DWORD err = ::GetLastError()) {
  LastError = DosError(err);
  return LastError;
}

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring FullWide(const std::wstring& name) {
  if (name.empty()) return name;
  DWORD n = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(name.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

// The name as the system takes it: full, with "\\?\" (or "\\?\UNC\") before
// it, so that no MAX_PATH limit applies. Device names (NUL, CON) stay as they are.
std::wstring SystemName(const std::string& path) {
  std::wstring full = FullWide(Wide(path));
  if (full.rfind(L"\\\\", 0) == 0) {
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  if (full.size() >= 2 && full[1] == L':') return L"\\\\?\\" + full;
  return full;
}

// Open handles: the engine's number (never 0) for each system handle, with
// the regions this process holds through it and the name of an aside file.
struct THandleState {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  bool Writable = false;
  struct TRegion {
    uint32_t Offset, Length;
    bool Held;  // false: inside a region this handle already holds
  };
  std::vector<TRegion> Regions;
  std::wstring AsideName;  // set on an aside file until it is published
  // The file position, kept here: every transfer names its offset, so no
  // call moves or asks the system's pointer (each a server call under wine).
  int64_t Position = 0;
  // The volume serial number and file index, once asked: an open file's
  // identity never changes.
  std::string Identity;
};

std::mutex& HandleMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<int32_t, THandleState>& Handles() {
  static std::map<int32_t, THandleState> handles;
  return handles;
}
int32_t g_nextHandle = 5;  // clear of the standard streams' numbers

int32_t AddHandle(HANDLE h, bool writable, std::wstring asideName = {}) {
  std::lock_guard<std::mutex> lock(HandleMutex());
  int32_t id = g_nextHandle++;
  if (g_nextHandle <= 0) g_nextHandle = 5;
  THandleState& state = Handles()[id];
  state.Handle = h;
  state.Writable = writable;
  state.AsideName = std::move(asideName);
  return id;
}

HANDLE SystemHandle(int32_t handle) {
  std::lock_guard<std::mutex> lock(HandleMutex());
  auto it = Handles().find(handle);
  return it == Handles().end() ? INVALID_HANDLE_VALUE : it->second.Handle;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The DOS sharing modes (bits 4..6 of the open mode) as FILE_SHARE_* bits.
// Deleting and renaming stay allowed: a rebuild elsewhere puts its new file
// in place by a rename while this one is open.
DWORD ShareBits(uint8_t mode) {
  switch (mode & 0x70) {
    case 0x10:  // deny read and write
      return FILE_SHARE_DELETE;
    case 0x20:  // deny write
      return FILE_SHARE_READ | FILE_SHARE_DELETE;
    case 0x30:  // deny read
      return FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    default:  // compatibility and deny none
      return kShareAll;
  }
}

// A missing file inside an existing directory is "file not found"; a missing
// directory on the way is "path not found".
int16_t OpenError(DWORD err, const std::string& path) {
  if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) {
    std::string dir = DirectoryOf(path);
    if (dir.empty()) dir = ".";
    DWORD attrs = ::GetFileAttributesW(SystemName(dir).c_str());
    bool isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return LastError = isDir ? dos::kFileNotFound : dos::kPathNotFound;
  }
  return Fail(err);
}

int32_t OpenHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD attributes = FILE_ATTRIBUTE_NORMAL, std::wstring* asideName = nullptr) {
  std::wstring name = SystemName(path);
  HANDLE h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // A directory opens only with backup semantics: as a file it is denied.
    if (err == ERROR_FILE_EXISTS) {
      LastError = dos::kFileExists;
      return -1;
    }
    OpenError(err, path);
    return -1;
  }
  if (::GetFileType(h) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::CloseHandle(h);
      LastError = dos::kAccessDenied;
      return -1;
    }
  }
  return AddHandle(h, (access & GENERIC_WRITE) != 0, asideName ? *asideName : std::wstring());
}

}  // namespace

int32_t Platform::OpenFile(const std::string& path, uint8_t mode) {
  LastError = 0;
  DWORD access;
  switch (mode & 7) {
    case kAccessRead:
      access = GENERIC_READ;
      break;
    case kAccessWrite:
      access = GENERIC_WRITE;
      break;
    case kAccessReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      LastError = dos::kInvalidAccess;
      return -1;
  }
  return OpenHandle(path, access, ShareBits(mode), OPEN_EXISTING);
}

int32_t Platform::CreateFile(const std::string& path) {
  LastError = 0;
  return OpenHandle(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_ALWAYS);
}

int32_t Platform::CreateExclusive(const std::string& path) {
  LastError = 0;
  return OpenHandle(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW);
}

bool Platform::DeleteFile(const std::string& path) {
  LastError = 0;
  if (::DeleteFileW(SystemName(path).c_str())) return true;
  OpenError(::GetLastError(), path);
  return false;
}

int32_t Platform::ReadInput(void* buffer, uint32_t count) {
  LastError = 0;
  if (count > kMaxTransfer) count = kMaxTransfer;
  DWORD n = 0;
  if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, count, &n, nullptr))
    return static_cast<int32_t>(n);
  DWORD err = ::GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // the writer has gone
  Fail(err);
  return -1;
}

namespace {

// The system handle of handle and its kept position; false when there is none.
bool HandleAndPosition(int32_t handle, HANDLE& h, int64_t& position) {
  std::lock_guard<std::mutex> lock(HandleMutex());
  auto it = Handles().find(handle);
  if (it == Handles().end()) return false;
  h = it->second.Handle;
  position = it->second.Position;
  return true;
}

void SetPosition(int32_t handle, int64_t position) {
  std::lock_guard<std::mutex> lock(HandleMutex());
  auto it = Handles().find(handle);
  if (it != Handles().end()) it->second.Position = position;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Reads up to count bytes at offset: bytes read (fewer at the end of the
// file), or -1 with LastError set.
int32_t ReadAtOffset(HANDLE h, uint64_t offset, char* p, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    OVERLAPPED at = At(offset + done);
    DWORD n = 0;
    if (!::ReadFile(h, p + done, count - done, &n, &at)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
      Fail(err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED ? err : ERROR_READ_FAULT);
      return -1;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  return static_cast<int32_t>(done);
}

}  // namespace

int32_t Platform::Read(int32_t handle, void* buffer, uint32_t count) {
  LastError = 0;
  if (count > kMaxTransfer) count = kMaxTransfer;
  HANDLE h;
  int64_t position;
  if (!HandleAndPosition(handle, h, position)) return Fail(ERROR_INVALID_HANDLE), -1;
  int32_t n = ReadAtOffset(h, static_cast<uint64_t>(position), static_cast<char*>(buffer), count);
  if (n > 0) SetPosition(handle, position + n);
  return n;
}

int32_t Platform::ReadAt(int32_t handle, int64_t offset, void* buffer, uint32_t count) {
  LastError = 0;
  if (offset < 0) {
    LastError = dos::kSeekError;
    return -1;
  }
  if (count > kMaxTransfer) count = kMaxTransfer;
  HANDLE h;
  int64_t position;
  if (!HandleAndPosition(handle, h, position)) return Fail(ERROR_INVALID_HANDLE), -1;
  // The kept position is not moved.
  return ReadAtOffset(h, static_cast<uint64_t>(offset), static_cast<char*>(buffer), count);
}

int32_t Platform::Write(int32_t handle, const void* buffer, uint32_t count) {
  LastError = 0;
  if (count > kMaxTransfer) count = kMaxTransfer;
  HANDLE h;
  int64_t position;
  if (!HandleAndPosition(handle, h, position)) return Fail(ERROR_INVALID_HANDLE), -1;
  const auto* p = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    OVERLAPPED at = At(static_cast<uint64_t>(position) + done);
    DWORD n = 0;
    if (!::WriteFile(h, p + done, count - done, &n, &at)) {
      DWORD err = ::GetLastError();
      Fail(err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED || err == ERROR_DISK_FULL ||
                   err == ERROR_HANDLE_DISK_FULL || err == ERROR_LOCK_VIOLATION
               ? err
               : ERROR_WRITE_FAULT);
      if (done > 0) SetPosition(handle, position + done);
      return -1;
    }
    if (n == 0) {
      LastError = dos::kDiskFull;
      if (done > 0) SetPosition(handle, position + done);
      return -1;
    }
    done += n;
  }
  SetPosition(handle, position + done);
  return static_cast<int32_t>(done);
}

void Platform::Close(int32_t handle) {
  LastError = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> lock(HandleMutex());
    auto it = Handles().find(handle);
    if (it == Handles().end()) {
      LastError = dos::kInvalidHandle;
      return;
    }
    h = it->second.Handle;
    Handles().erase(it);
  }
  if (!::CloseHandle(h)) Fail();
}

int64_t Platform::Seek(int32_t handle, int64_t offset, int origin) {
  LastError = 0;
  HANDLE h;
  int64_t position;
  if (!HandleAndPosition(handle, h, position)) {
    LastError = dos::kInvalidHandle;
    return -1;
  }
  int64_t base = origin == 1 ? position : 0;
  if (origin == 2) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h, &size)) {
      LastError = DosError(::GetLastError());
      return -1;
    }
    base = size.QuadPart;
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    LastError = dos::kSeekError;
    return -1;
  }
  SetPosition(handle, base + offset);
  return base + offset;
}

bool Platform::SetEndOfFile(int32_t handle, int64_t size) {
  LastError = 0;
  if (size < 0) {
    LastError = dos::kInvalidParameter;
    return false;
  }
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (::SetFileInformationByHandle(SystemHandle(handle), FileEndOfFileInfo, &end, sizeof end))
    return true;
  Fail();
  return false;
}

int16_t Platform::Commit(int32_t handle) {
  LastError = 0;
  HANDLE h = SystemHandle(handle);
  if (::FlushFileBuffers(h)) return 0;
  DWORD err = ::GetLastError();
  // Handles that cannot be flushed (pipes, consoles, read-only ones) have nothing to flush.
  if (::GetFileType(h) != FILE_TYPE_DISK || err == ERROR_ACCESS_DENIED) return 0;
  return Fail(err == ERROR_INVALID_HANDLE ? err : ERROR_WRITE_FAULT);
}

// LockFileEx refuses a second lock through the handle that holds the region,
// where a POSIX lock is granted again: a region inside one this handle holds
// counts as held, and only the outer one goes to the system.
int16_t Platform::LockRegion(int32_t handle, uint32_t offset, uint32_t length) {
  LastError = 0;
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(HandleMutex());
  auto it = Handles().find(handle);
  if (it == Handles().end()) return LastError = dos::kInvalidHandle;
  THandleState& state = it->second;
  for (const THandleState::TRegion& r : state.Regions) {
    if (r.Held && offset >= r.Offset &&
        uint64_t{offset} + length <= uint64_t{r.Offset} + r.Length) {
      state.Regions.push_back({offset, length, false});
      return 0;
    }
  }
  OVERLAPPED at{};
  at.Offset = offset;
  // A write lock needs a writable handle; a read-only one takes a shared lock.
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (state.Writable ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (!::LockFileEx(state.Handle, flags, 0, length, 0, &at)) {
    DWORD err = ::GetLastError();
    return Fail(err == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : err);
  }
  state.Regions.push_back({offset, length, true});
  return 0;
}

int16_t Platform::UnlockRegion(int32_t handle, uint32_t offset, uint32_t length) {
  LastError = 0;
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(HandleMutex());
  auto it = Handles().find(handle);
  if (it == Handles().end()) return LastError = dos::kInvalidHandle;
  THandleState& state = it->second;
  auto& regions = state.Regions;
  // The last matching entry goes; a counted one leaves the system lock alone.
  for (size_t i = regions.size(); i > 0; --i) {
    THandleState::TRegion r = regions[i - 1];
    if (r.Offset != offset || r.Length != length) continue;
    if (r.Held) {
      // Regions counted inside this one keep it held.
      bool nested = false;
      for (size_t j = 0; j < regions.size(); ++j) {
        if (j != i - 1 && !regions[j].Held && regions[j].Offset >= offset &&
            uint64_t{regions[j].Offset} + regions[j].Length <= uint64_t{offset} + length) {
          regions[j].Held = true;  // takes over the system lock
          regions[j].Offset = offset;
          regions[j].Length = length;
          nested = true;
          break;
        }
      }
      if (!nested) {
        OVERLAPPED at{};
        at.Offset = offset;
        if (!::UnlockFileEx(state.Handle, 0, length, 0, &at)) {
          regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i - 1));
          return Fail();
        }
      }
    }
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i - 1));
    return 0;
  }
  return Fail(ERROR_NOT_LOCKED);
}

// Windows takes share modes when a file is opened (the FILE_SHARE_* bits of
// OpenFile's sharing mode); nothing more is taken afterwards.
int16_t Platform::ShareFile(int32_t /*handle*/, bool /*exclusive*/) {
  LastError = 0;
  return 0;
}

int16_t Platform::UnshareFile(int32_t /*handle*/) {
  LastError = 0;
  return 0;
}

// Byte locks of the lock schemes. Windows' locks belong to the handle, not
// the process: the engine's files share one handle per file.
int16_t Platform::LockBytes(int32_t handle, uint64_t offset, uint64_t length, bool write) {
  LastError = 0;
  if (length == 0) return 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (write ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(SystemHandle(handle), flags, 0, static_cast<DWORD>(length),
                   static_cast<DWORD>(length >> 32), &at))
    return 0;
  DWORD err = ::GetLastError();
  return Fail(err == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : err);
}

int16_t Platform::UnlockBytes(int32_t handle, uint64_t offset, uint64_t length) {
  LastError = 0;
  if (length == 0) return 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (::UnlockFileEx(SystemHandle(handle), 0, static_cast<DWORD>(length),
                     static_cast<DWORD>(length >> 32), &at))
    return 0;
  return Fail();
}

std::string Platform::FileStamp(int32_t handle) {
  LastError = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(HandleMutex());
    auto it = Handles().find(handle);
    if (it != Handles().end()) {
      h = it->second.Handle;
      identity = it->second.Identity;
    }
  }
  if (identity.empty()) {
    // The volume's serial number costs a round trip to the system (several
    // under wine): asked once per handle.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
      Fail();
      return {};
    }
    char id[48];
    std::snprintf(id, sizeof id, "%lx:%lx:%lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    identity = id;
    std::lock_guard<std::mutex> lock(HandleMutex());
    auto it = Handles().find(handle);
    if (it != Handles().end()) it->second.Identity = identity;
  }
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    Fail();
    return {};
  }
  char text[96];
  std::snprintf(text, sizeof text, "%llx:%llx:%s",
                static_cast<unsigned long long>(basic.LastWriteTime.QuadPart),
                static_cast<unsigned long long>(standard.EndOfFile.QuadPart), identity.c_str());
  return text;
}

int16_t Platform::ListDirectory(const std::string& path, std::vector<DirEntry>& out) {
  LastError = 0;
  out.clear();
  DWORD attrs = ::GetFileAttributesW(SystemName(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return LastError = dos::kPathNotFound;
  const std::string dir = WithSeparator(path);
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(SystemName(dir + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return LastError = dos::kAccessDenied;
  do {
    std::string name = Utf8(found.cFileName);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.Name = name;
    entry.Info = Examine(dir + name);
    out.push_back(std::move(entry));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  LastError = 0;
  return 0;
}

namespace {

// ".NAME.0123ABCD.tag" beside target: hidden, unique per attempt.
std::string HiddenName(const std::string& target, const char* tag) {
  char seed[16];
  std::snprintf(seed, sizeof seed, "%08X", static_cast<unsigned>(Env().UniqueSeed()));
  return DirectoryOf(target) + "." + NameOf(target) + "." + seed + tag;
}

constexpr int kNameAttempts = 16;

bool Move(const std::wstring& from, const std::wstring& to, bool replace) {
  return ::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)) != 0;
}

#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The rename with POSIX semantics (Windows 10 1809 and later, NTFS): the
// open file takes the name in one step, even while other handles have the
// old file there open. False where the system does not offer it.
bool PosixRename(HANDLE h, const std::wstring& target, DWORD* error) {
  std::wstring name = FullWide(target);
  if (name.rfind(L"\\\\?\\", 0) != 0 && name.size() >= 2 && name[1] == L':')
    name = L"\\??\\" + name;
  struct TRenameHead {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
  };
  const size_t head = offsetof(FILE_RENAME_INFO, FileName);
  std::vector<unsigned char> info(head + (name.size() + 1) * sizeof(wchar_t), 0);
  auto* h0 = reinterpret_cast<TRenameHead*>(info.data());
  h0->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  h0->RootDirectory = nullptr;
  h0->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info.data() + head, name.c_str(), name.size() * sizeof(wchar_t));
  if (::SetFileInformationByHandle(h, kFileRenameInfoEx, info.data(),
                                   static_cast<DWORD>(info.size())))
    return true;
  *error = ::GetLastError();
  return false;
}

}  // namespace

int32_t Platform::CreateAside(const std::string& target) {
  LastError = 0;
  // Windows has no unnamed files: the aside file has a hidden name beside
  // target until it is published or discarded.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = HiddenName(target, ".new");
    std::wstring system = SystemName(name);
    int32_t handle = OpenHandle(name, GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, &system);
    if (handle < 0 && LastError == dos::kFileExists) continue;
    return handle;
  }
  LastError = dos::kFileExists;
  return -1;
}

int16_t Platform::PublishAside(int32_t handle, const std::string& target, bool replace) {
  LastError = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring name;
  {
    std::lock_guard<std::mutex> lock(HandleMutex());
    auto it = Handles().find(handle);
    if (it == Handles().end()) return LastError = dos::kInvalidHandle;
    h = it->second.Handle;
    name = it->second.AsideName;
  }
  if (name.empty()) return LastError = dos::kInvalidHandle;
  if (!::FlushFileBuffers(h)) return Fail(ERROR_WRITE_FAULT);
  const std::wstring to = SystemName(target);
  // The published file is an ordinary one, no longer hidden (best effort:
  // a hidden file opens all the same).
  auto published = [&] {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    std::lock_guard<std::mutex> lock(HandleMutex());
    auto it = Handles().find(handle);
    if (it != Handles().end()) it->second.AsideName.clear();
    return int16_t{0};
  };
  if (!replace) {
    if (Move(name, to, false)) return published();
    DWORD err = ::GetLastError();
    return Fail(err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err);
  }
  DWORD err = 0;
  if (PosixRename(h, to, &err)) return published();
  if (Move(name, to, true)) return published();
  err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return Fail(err);
  // A file that a handle has open cannot be renamed over without POSIX
  // semantics; it can be renamed away. Not atomic: between the two moves
  // the name is free, and a failed second move puts the old file back.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::wstring away = SystemName(HiddenName(target, ".old"));
    if (!Move(to, away, false)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) continue;
      return Fail(e);
    }
    if (!Move(name, to, false)) {
      DWORD e = ::GetLastError();
      (void)Move(away, to, false);
      return Fail(e);
    }
    // Deleted now, or when its last handle closes.
    (void)::DeleteFileW(away.c_str());
    return published();
  }
  return LastError = dos::kFileExists;
}

void Platform::DiscardAside(int32_t handle) {
  LastError = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring name;
  {
    std::lock_guard<std::mutex> lock(HandleMutex());
    auto it = Handles().find(handle);
    if (it == Handles().end() || it->second.AsideName.empty()) return;
    h = it->second.Handle;
    name = std::move(it->second.AsideName);
    it->second.AsideName.clear();
  }
  // Gone when the handle closes.
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone))
    (void)::DeleteFileW(name.c_str());
}

void Platform::RemoveLeftAsides(const std::string& target) {
  LastError = 0;
  const std::string prefix = "." + NameOf(target) + ".";
  const std::string suffix = ".new";
  std::wstring pattern =
      SystemName(DirectoryOf(target).empty() ? std::string(".\\*") : DirectoryOf(target) + "*");
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> left;
  do {
    std::string name = Utf8(found.cFileName);
    if (name.size() != prefix.size() + 8 + suffix.size() ||
        !SameFileName(name.substr(0, prefix.size()), prefix) ||
        name.substr(prefix.size() + 8) != suffix)
      continue;
    std::string seed = name.substr(prefix.size(), 8);
    if (seed.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    left.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  for (const std::string& name : left)
    (void)::DeleteFileW(SystemName(DirectoryOf(target) + name).c_str());
}

int16_t Platform::LinkBackup(const std::string& target, const std::string& backup) {
  LastError = 0;
  const std::wstring from = SystemName(target);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::wstring name = SystemName(HiddenName(backup, ".bak"));
    if (!::CreateHardLinkW(name.c_str(), from.c_str(), nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_ALREADY_EXISTS) continue;
      return OpenError(err, target);
    }
    if (!Move(name, SystemName(backup), true)) {
      DWORD err = ::GetLastError();
      (void)::DeleteFileW(name.c_str());
      return Fail(err);
    }
    return 0;
  }
  return LastError = dos::kFileExists;
}

int16_t Platform::SyncDirectory(const std::string& path) {
  LastError = 0;
  // Renames are written through (MOVEFILE_WRITE_THROUGH); a directory has no
  // flush of its own here. The directory must exist.
  std::string dir = DirectoryOf(path);
  DWORD attrs = ::GetFileAttributesW(SystemName(dir.empty() ? std::string(".") : dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return OpenError(::GetLastError(), path);
  return 0;
}

namespace {

bool Identity(HANDLE h, uint64_t& volume, uint64_t& index) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

bool Platform::SameFile(int32_t handle, const std::string& path) {
  LastError = 0;
  uint64_t volume = 0, index = 0;
  if (!Identity(SystemHandle(handle), volume, index)) return false;
  FileInfo named = Examine(path);
  if (named.Kind == FileKind::Missing) return false;
  return named.Device == volume && named.Inode == index;
}

int32_t Platform::GetAttributes(const std::string& path) {
  LastError = 0;
  DWORD attrs = ::GetFileAttributesW(SystemName(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    OpenError(::GetLastError(), path);
    return -1;
  }
  int32_t out = 0;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) out |= kAttrDirectory;
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) out |= kAttrReadOnly;
  return out;
}

FileInfo Platform::Examine(const std::string& path) {
  LastError = 0;
  FileInfo info;
  HANDLE h = ::CreateFileW(SystemName(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    OpenError(::GetLastError(), path);
    return info;
  }
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION data;
      if (::GetFileInformationByHandle(h, &data)) {
        info.Kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                                                                            : FileKind::Regular;
        info.Device = data.dwVolumeSerialNumber;
        info.Inode = (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
      } else {
        info.Kind = FileKind::Other;
      }
      break;
    }
    case FILE_TYPE_CHAR:
      info.Kind = FileKind::Device;
      break;
    case FILE_TYPE_PIPE:
      info.Kind = FileKind::Fifo;
      break;
    default:
      info.Kind = FileKind::Other;
  }
  ::CloseHandle(h);
  return info;
}

std::string Platform::ExpandName(const std::string& name) {
  std::wstring full = FullWide(Wide(name));
  if (full.rfind(L"\\\\?\\", 0) == 0 && full.size() > 6 && full[5] == L':') full.erase(0, 4);
  // A directory is named without a separator at its end, as on POSIX; a
  // drive's root ("C:\\") keeps it.
  if (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return Utf8(full);
}

std::string Platform::ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "keyscope.exe";
    if (n < buf.size()) return Utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string Platform::TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  std::string out = n == 0 || n > MAX_PATH + 1 ? std::string("C:\\Windows\\Temp\\")
                                               : Utf8(std::wstring_view(buf, n));
  return WithSeparator(out);
}

uint32_t Platform::UniqueSeed() {
  static std::atomic<uint32_t> calls{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  uint32_t v = static_cast<uint32_t>(::GetCurrentProcessId()) * 2654435761u;
  v ^= static_cast<uint32_t>(now.QuadPart) ^ static_cast<uint32_t>(now.QuadPart >> 32) * 40503u;
  return v ^ ((calls.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B9u);
}

bool Platform::ErrorIsTerminal() {
  // NUL is a character device too; only a console has a console mode.
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

DateParts Platform::CurrentDate() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return DateParts{now.wYear, now.wMonth, now.wDay, now.wDayOfWeek};
}

TimeParts Platform::CurrentTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return TimeParts{now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

bool Platform::ConvertDoubleByte(int codepage, std::string_view text, bool toUtf8,
                                 std::string& out) {
  if (codepage != 932 && codepage != 936 && codepage != 949 && codepage != 950) return false;
  if (text.empty()) return true;
  const auto from = static_cast<UINT>(toUtf8 ? codepage : CP_UTF8);
  const int n = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  const auto to = static_cast<UINT>(toUtf8 ? CP_UTF8 : codepage);
  BOOL defaulted = FALSE;
  BOOL* usedDefault = toUtf8 ? nullptr : &defaulted;
  const DWORD flags = toUtf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int m = WideCharToMultiByte(to, flags, wide.data(), n, nullptr, 0, nullptr, usedDefault);
  if (m <= 0) return false;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(m));
  WideCharToMultiByte(to, flags, wide.data(), n, out.data() + at, m, nullptr, usedDefault);
  return defaulted == FALSE;
}

void Platform::Sleep(int milliseconds) {
  ::Sleep(static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds));
}

namespace {

Platform g_win32;
Platform* g_platform = &g_win32;

}  // namespace

Platform& Env() {
  return *g_platform;
}

Platform* SetPlatform(Platform* platform) {
  Platform* previous = g_platform;
  g_platform = platform != nullptr ? platform : &g_win32;
  return previous;
}

void* AllocLargeBuffer(size_t bytes) {
  if (bytes == 0) return nullptr;
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeLargeBuffer(void* buffer, size_t /*bytes*/) {
  if (buffer != nullptr) (void)::VirtualFree(buffer, 0, MEM_RELEASE);
}

std::vector<std::string> StartProgram(int argc, char** argv) {
  // Bytes in and out as they are: no CR added before LF, no ^Z end.
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  // The arguments as the system holds them (UTF-16), not in the ANSI code page.
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(Utf8(wide[i]));
    ::LocalFree(wide);
    return args;
  }
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace keyscope
