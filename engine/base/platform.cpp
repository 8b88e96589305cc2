// The POSIX platform: the one place where the engine calls the operating
// system. errno values become DOS error numbers here and nowhere else.
#include "engine/base/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

namespace keyscope {

namespace {

// Carries out file, lock, directory, clock, memory and text conversion work with Linux and POSIX
// calls. File operations clear LastError first and leave a DOS error number there on failure;
// Context tells DosError which operation failed, since one errno can map to different numbers. New
// file handles pass through NonZeroHandle. To replace a file, CreateAside makes a new one beside
// it, the caller fills it, and PublishAside gives it the target's name, or DiscardAside drops it.
// Callers reach the platform through Env, which SetPlatform can redirect.
enum class Context { kGeneral, kRead, kWrite, kLock };

// Maps errno to the DOS error number the engine works with.
int16_t DosError(int err, Context context) {
  switch (err) {
    case 0:
      // A failed call that left errno at 0 must still give a nonzero code, because 0 in LastError
      // means success.
      return dos::kGeneralFailure;
    case ENOENT:
      return dos::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      // fcntl may report a lock held by someone else as EACCES instead of EAGAIN, so under kLock
      // both become a lock violation.
      return context == Context::kLock ? dos::kLockViolation : dos::kAccessDenied;
    case EBADF:
      return dos::kInvalidHandle;
    case ENOMEM:
      return dos::kNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return dos::kDiskFull;
    case EIO:
      // EIO outside a read, even from a lock or a general call, counts as a write fault.
      return context == Context::kRead ? dos::kReadFault : dos::kWriteFault;
    case EAGAIN:
      return dos::kLockViolation;
    case EEXIST:
      return dos::kFileExists;
    case ENOLCK:
      return dos::kSharingBufferExceeded;
    case EINVAL:
      // Open-file-description locks unsupported: "service not available".
      return context == Context::kLock ? dos::kInvalidFunction : dos::kInvalidParameter;
    default:
      return dos::kGeneralFailure;
  }
}

// A missing file inside an existing directory is "file not found"; a missing
// directory on the way is "path not found".
int16_t OpenError(int err, const std::string& path) {
  if (err != ENOENT) return DosError(err, Context::kGeneral);
  std::string::size_type slash = path.rfind('/');
  // "CUST.NTX" checks ".", "/CUST.NTX" checks "/", and "/data/CUST.NTX" checks "/data".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dos::kPathNotFound;
  return dos::kFileNotFound;
}

// Handle 0 means "closed" to the engine, so descriptor 0 is never handed out.
int32_t NonZeroHandle(int fd) {
  // A failed open's -1 passes through unchanged as well.
  if (fd != 0) return fd;
  // Takes the lowest free descriptor from 1 upwards and keeps close-on-exec, which a plain dup
  // would lose.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  // Saved first, because close may change errno.
  int err = errno;
  ::close(fd);
  if (moved < 0) {
    LastError = DosError(err, Context::kGeneral);
    return -1;
  }
  return moved;
}

// Opens with flags; directories cannot be opened as files (access denied).
int32_t OpenPath(const std::string& path, int flags, mode_t perms) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started later; an open interrupted by a
    // signal is tried again.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perms);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    LastError = OpenError(errno, path);
    return -1;
  }
  struct stat st;
  // A read-only open of a directory succeeds on POSIX, so the type is checked afterwards, on the
  // descriptor itself.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    LastError = dos::kAccessDenied;
    return -1;
  }
  return NonZeroHandle(fd);
}

bool WritableDescriptor(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Sets or clears an open-file-description lock. Such a lock belongs to the open file and not to
// the process, so two separate opens in one process exclude each other, and closing one does not
// drop the other's locks.
int16_t SetLock(int32_t handle, uint32_t offset, uint32_t length, short type) {
  LastError = 0;
  if (length == 0) return 0;  // an empty region: nothing to lock
  struct flock fl = {};
  // A write lock needs a writable descriptor; a read-only one takes a read lock.
  fl.l_type = type == F_UNLCK ? F_UNLCK : (WritableDescriptor(handle) ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  // F_OFD_SETLK requires 0 here and fails with EINVAL otherwise.
  fl.l_pid = 0;
  int r;
  do {
    // Does not wait: a conflicting lock fails at once and is reported as a lock violation.
    r = ::fcntl(handle, F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  LastError = DosError(errno, Context::kLock);
  return LastError;
}

std::string CurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small; after another failure, such as a removed
    // directory, the root stands in.
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

Platform g_posix;
// Never null: SetPlatform puts g_posix back when it is given null.
Platform* g_platform = &g_posix;

}  // namespace

int32_t Platform::OpenFile(const std::string& path, uint8_t mode) {
  LastError = 0;
  int flags;
  // Only the low three bits of mode choose the access; the rest have no effect on the open.
  switch (mode & 7) {
    case kAccessRead:
      flags = O_RDONLY;
      break;
    case kAccessWrite:
      flags = O_WRONLY;
      break;
    case kAccessReadWrite:
      flags = O_RDWR;
      break;
    default:
      LastError = dos::kInvalidAccess;
      return -1;
  }
  return OpenPath(path, flags, 0);
}

int32_t Platform::CreateFile(const std::string& path) {
  LastError = 0;
  // An existing file is emptied, and the process's umask reduces 0666 for a new one.
  return OpenPath(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

int32_t Platform::CreateExclusive(const std::string& path) {
  LastError = 0;
  // O_EXCL makes the existence check and the creation one step, so of two callers racing for a
  // name only one succeeds. Only the owner gets access.
  return OpenPath(path, O_RDWR | O_CREAT | O_EXCL, 0600);
}

bool Platform::DeleteFile(const std::string& path) {
  LastError = 0;
  if (::unlink(path.c_str()) == 0) return true;
  LastError = OpenError(errno, path);
  return false;
}

// Makes a single successful read, unlike ReadWhole: a terminal or pipe may give fewer bytes than
// asked, and waiting for the full count would hold up interactive input. 0 means end of input.
int32_t Platform::ReadInput(void* buffer, uint32_t count) {
  LastError = 0;
  if (count > kMaxTransfer) count = kMaxTransfer;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, count);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EINTR) continue;
    LastError = DosError(errno, Context::kRead);
    return -1;
  }
}

namespace {

// Calls read (pointer, bytes wanted, bytes done) until count bytes, the end
// of the file or an error; bytes read or -1 (LastError set).
template <class TReadCall>
int32_t ReadWhole(void* buffer, uint32_t count, TReadCall read) {
  LastError = 0;
  // Longer requests are cut without an error, so callers must go by the returned count.
  if (count > kMaxTransfer) count = kMaxTransfer;
  auto* p = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    // A short read is not the end: if 100 bytes are wanted and 60 arrive, the next call asks for
    // 40 at p + 60.
    ssize_t n = read(p + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      LastError = DosError(errno, Context::kRead);
      // An error after some bytes have arrived still gives -1, and the buffer may be partly
      // filled.
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

}  // namespace

int32_t Platform::Read(int32_t handle, void* buffer, uint32_t count) {
  // Reads at the handle's own position and moves it, so reads, writes and seeks on one handle
  // depend on their order.
  return ReadWhole(buffer, count,
                   [handle](char* p, uint32_t n, uint32_t) { return ::read(handle, p, n); });
}

int32_t Platform::ReadAt(int32_t handle, int64_t offset, void* buffer, uint32_t count) {
  // Refused here because pread would fail with EINVAL, which DosError turns into an invalid
  // parameter instead of a seek error.
  if (offset < 0) {
    LastError = dos::kSeekError;
    return -1;
  }
  return ReadWhole(buffer, count, [handle, offset](char* p, uint32_t n, uint32_t done) {
    // pread leaves the handle's position alone, so calls at different offsets do not disturb each
    // other.
    return ::pread(handle, p, n, static_cast<off_t>(offset + done));
  });
}

int32_t Platform::Write(int32_t handle, const void* buffer, uint32_t count) {
  LastError = 0;
  if (count > kMaxTransfer) count = kMaxTransfer;
  const auto* p = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(handle, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Writing through a read-only handle is "access denied" under DOS.
      if (err == EBADF && ::fcntl(handle, F_GETFL) >= 0) {
        LastError = dos::kAccessDenied;
      } else {
        LastError = DosError(err, Context::kWrite);
      }
      return -1;
    }
    // No progress without an error would repeat this loop for ever, so it is reported as a full
    // disk.
    if (n == 0) {
      LastError = dos::kDiskFull;
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

void Platform::Close(int32_t handle) {
  LastError = 0;
  // Linux has released the descriptor even when close reports EINTR. Closing again could hit a
  // file that another thread has just opened under the same number.
  if (::close(handle) != 0 && errno != EINTR) LastError = DosError(errno, Context::kGeneral);
}

int64_t Platform::Seek(int32_t handle, int64_t offset, int origin) {
  LastError = 0;
  // 1 counts from the current position and 2 from the end; other values count from the start.
  int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
  off_t r = ::lseek(handle, static_cast<off_t>(offset), whence);
  if (r < 0) {
    // EINVAL here means that the resulting position would be negative.
    LastError = errno == EINVAL ? dos::kSeekError : DosError(errno, Context::kGeneral);
    return -1;
  }
  return static_cast<int64_t>(r);
}

bool Platform::SetEndOfFile(int32_t handle, int64_t size) {
  LastError = 0;
  if (size < 0) {
    LastError = dos::kInvalidParameter;
    return false;
  }
  int r;
  do {
    r = ::ftruncate(handle, static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // ftruncate gives EINVAL for a descriptor not open for writing, hence access denied; a negative
  // size was ruled out above.
  LastError = errno == EINVAL ? dos::kAccessDenied : DosError(errno, Context::kWrite);
  return false;
}

int16_t Platform::Commit(int32_t handle) {
  LastError = 0;
  if (::fsync(handle) == 0) return 0;
  // Descriptors that cannot be synced (pipes, some special files) have nothing to flush.
  if (errno == EINVAL || errno == EROFS) return 0;
  LastError = DosError(errno, Context::kWrite);
  return LastError;
}

int16_t Platform::LockRegion(int32_t handle, uint32_t offset, uint32_t length) {
  return SetLock(handle, offset, length, F_WRLCK);
}

int16_t Platform::UnlockRegion(int32_t handle, uint32_t offset, uint32_t length) {
  return SetLock(handle, offset, length, F_UNLCK);
}

// Takes a lock on the whole file for as long as it is in use, without waiting. flock ties it to
// the open file, so two opens in one process can conflict.
int16_t Platform::ShareFile(int32_t handle, bool exclusive) {
  LastError = 0;
  int r;
  do {
    r = ::flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  // EWOULDBLOCK equals EAGAIN on Linux, which DosError would report as a lock violation, so it is
  // tested first.
  LastError = errno == EWOULDBLOCK ? dos::kSharingViolation : DosError(errno, Context::kLock);
  return LastError;
}

int16_t Platform::UnshareFile(int32_t handle) {
  LastError = 0;
  if (::flock(handle, LOCK_UN) == 0) return 0;
  LastError = DosError(errno, Context::kLock);
  return LastError;
}

namespace {

// A classic (process-owned) record lock: the kind the xBase applications
// take, so that theirs and these exclude each other.
int16_t SetProcessLock(int32_t handle, uint64_t offset, uint64_t length, short type) {
  LastError = 0;
  // To fcntl a length of 0 means "to the end of the file, however far it grows", so an empty
  // region must not reach it.
  if (length == 0) return 0;
  // off_t is signed, so a larger value would turn negative in the casts below.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    LastError = dos::kInvalidParameter;
    return LastError;
  }
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  int r;
  do {
    r = ::fcntl(handle, F_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  // A write lock through a descriptor open for reading only.
  LastError =
      errno == EBADF && type == F_WRLCK ? dos::kAccessDenied : DosError(errno, Context::kLock);
  return LastError;
}

}  // namespace

// Fails at once when another process holds a conflicting lock. Handles within this process do not
// exclude each other, and closing any descriptor of the file drops all of the process's classic
// locks on it, even those taken through another handle.
int16_t Platform::LockBytes(int32_t handle, uint64_t offset, uint64_t length, bool write) {
  return SetProcessLock(handle, offset, length, write ? F_WRLCK : F_RDLCK);
}

int16_t Platform::UnlockBytes(int32_t handle, uint64_t offset, uint64_t length) {
  return SetProcessLock(handle, offset, length, F_UNLCK);
}

// The result is raw bytes to compare for equality, not text. A rewrite of the same length shows in
// the times, and another file under the same name shows in the inode number. Empty on failure.
std::string Platform::FileStamp(int32_t handle) {
  LastError = 0;
  struct stat st {};
  if (::fstat(handle, &st) != 0) {
    LastError = DosError(errno, Context::kGeneral);
    return {};
  }
  // Six values of one type leave no padding, so equal values give equal bytes: 6 * 8 = 48.
  const long long parts[] = {
      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
      static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
      static_cast<long long>(st.st_size),        static_cast<long long>(st.st_ino)};
  return std::string(reinterpret_cast<const char*>(parts), sizeof parts);
}

namespace {

// Names of aside files made where unnamed files are not available.
// Guarded by AsideMutex: files are made aside on several threads at once.
std::map<int32_t, std::string>& AsideNames() {
  static std::map<int32_t, std::string> names;
  return names;
}
std::mutex& AsideMutex() {
  static std::mutex mutex;
  return mutex;
}

// ".NAME.0123ABCD.tag" beside target: hidden, unique per attempt.
std::string HiddenName(const std::string& target, const char* tag) {
  char seed[16];
  // Always eight upper-case digits, the pattern RemoveLeftAsides looks for; a change here must be
  // made there too.
  std::snprintf(seed, sizeof seed, "%08X", static_cast<unsigned>(Env().UniqueSeed()));
  return DirectoryOf(target) + "." + NameOf(target) + "." + seed + tag;
}

std::string DirectoryPath(const std::string& path) {
  std::string dir = DirectoryOf(path);
  // A bare file name has an empty directory part, which open and opendir would refuse.
  return dir.empty() ? std::string(".") : dir;
}

constexpr int kNameAttempts = 16;

// Links the file open on fd (through /proc, which also reaches unnamed
// files) under a fresh hidden name beside target; the name or "" (errno set).
std::string LinkHidden(int32_t fd, const std::string& target, const char* tag) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = HiddenName(target, tag);
    // AT_SYMLINK_FOLLOW makes the link lead to the open file instead of to the /proc entry.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return name;
    // Only a name already taken is worth another try with a new seed.
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

}  // namespace

// Makes the file in the target's own directory, because link and rename cannot cross file systems.
// An unnamed file vanishes when its handle is closed unpublished; a named one stays until
// DiscardAside removes it.
int32_t Platform::CreateAside(const std::string& target) {
  LastError = 0;
  struct stat st;
  bool haveTarget = ::stat(target.c_str(), &st) == 0;
  // Keeps the permission bits and drops the file type, so a replaced file's 0640 carries over.
  mode_t perms = haveTarget ? (st.st_mode & 07777) : 0666;
  int fd;
  do {
    fd = ::open(DirectoryPath(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // An unnamed file is made with 0600; it takes the mode it replaces, or
    // what a plain create would give.
    if (!haveTarget) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      // fchmod ignores the umask, so it is applied by hand: 0666 under a mask of 022 becomes 0644.
      perms &= ~mask;
    }
    if (::fchmod(fd, perms) != 0) {
      int err = errno;
      ::close(fd);
      LastError = DosError(err, Context::kGeneral);
      return -1;
    }
    return NonZeroHandle(fd);
  }
  // These three errors can mean that the kernel or file system lacks O_TMPFILE, and lead to the
  // named file below; other errors are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    LastError = OpenError(errno, target);
    return -1;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = HiddenName(target, ".new");
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      LastError = OpenError(errno, name);
      return -1;
    }
    // The open above took the umask off perms; this restores the target's exact mode. For a new
    // target the reduced mode is the right one.
    if (haveTarget) (void)::fchmod(fd, perms);
    int32_t handle = NonZeroHandle(fd);
    if (handle < 0) {
      ::unlink(name.c_str());
      return -1;
    }
    std::lock_guard<std::mutex> lock(AsideMutex());
    // Filed under the final handle, which differs from fd if NonZeroHandle moved it.
    AsideNames()[handle] = name;
    return handle;
  }
  LastError = dos::kFileExists;
  return -1;
}

// Gives a finished aside file its target name. With replace, readers see either the old file or
// the whole new one; without it, an existing target makes the call fail. The handle stays open.
int16_t Platform::PublishAside(int32_t handle, const std::string& target, bool replace) {
  LastError = 0;
  // The contents must reach the disk before the name does, or a crash could leave target pointing
  // at unwritten data. SyncDirectory does the same for the name itself.
  if (::fsync(handle) != 0 && errno != EINVAL && errno != EROFS) {
    return LastError = DosError(errno, Context::kWrite);
  }
  std::unique_lock<std::mutex> lock(AsideMutex());
  auto named = AsideNames().find(handle);
  if (named != AsideNames().end()) {
    const std::string& name = named->second;
    int r = replace ? ::rename(name.c_str(), target.c_str()) : ::link(name.c_str(), target.c_str());
    // The entry stays in the map after a failure, so DiscardAside can still remove the file.
    if (r != 0) return LastError = DosError(errno, Context::kGeneral);
    // link has given the file a second name, so the hidden one goes; rename leaves none behind.
    if (!replace) ::unlink(name.c_str());
    // Handle numbers are reused, so a stale entry would tie a later file to this name. The
    // reference name ends here too.
    AsideNames().erase(named);
    return 0;
  }
  // The mutex guards only the map, and an unnamed file has no entry there.
  lock.unlock();
  std::string proc = "/proc/self/fd/" + std::to_string(handle);
  if (!replace) {
    // The link fails when target exists.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return LastError = DosError(errno, Context::kGeneral);
    return 0;
  }
  // An unnamed file gets a hidden name first: only rename replaces atomically.
  std::string name = LinkHidden(handle, target, ".new");
  if (name.empty()) return LastError = DosError(errno, Context::kGeneral);
  if (::rename(name.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return LastError = DosError(err, Context::kGeneral);
  }
  return 0;
}

// Removes the hidden name but does not close the handle. An unnamed file has no entry, and closing
// its handle is enough.
void Platform::DiscardAside(int32_t handle) {
  LastError = 0;
  std::lock_guard<std::mutex> lock(AsideMutex());
  auto named = AsideNames().find(handle);
  if (named == AsideNames().end()) return;
  ::unlink(named->second.c_str());
  AsideNames().erase(named);
}

void Platform::RemoveLeftAsides(const std::string& target) {
  LastError = 0;
  DIR* dir = ::opendir(DirectoryPath(target).c_str());
  if (dir == nullptr) return;
  // The names HiddenName gives: "." NAME "." 8 hexadecimal digits ".new".
  const std::string prefix = "." + NameOf(target) + ".";
  // Backup links end in ".bak" and are therefore not matched.
  const std::string suffix = ".new";
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    // The length is compared first, which keeps the substr calls in range. For CUST.NTX a match
    // has 10 + 8 + 4 = 22 characters, such as ".CUST.NTX.0123ABCD.new".
    if (name.size() != prefix.size() + 8 + suffix.size() ||
        name.substr(0, prefix.size()) != prefix || name.substr(prefix.size() + 8) != suffix)
      continue;
    std::string_view seed = name.substr(prefix.size(), 8);
    if (seed.find_first_not_of("0123456789ABCDEF") != std::string_view::npos) continue;
    left.emplace_back(name);
  }
  ::closedir(dir);
  // Deleted only after the scan, so that removals do not disturb readdir.
  for (const std::string& name : left) ::unlink((DirectoryOf(target) + name).c_str());
}

// Makes backup a second name for target's present file without copying it. A later replacement of
// target by rename leaves the old contents under backup, but a write in place would change both.
int16_t Platform::LinkBackup(const std::string& target, const std::string& backup) {
  LastError = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = HiddenName(backup, ".bak");
    if (::link(target.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return LastError = OpenError(errno, target);
    }
    // rename swaps out an older backup in one step, so there is no moment without one.
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      int err = errno;
      ::unlink(name.c_str());
      return LastError = DosError(err, Context::kGeneral);
    }
    return 0;
  }
  return LastError = dos::kFileExists;
}

// Takes a file's path and syncs the directory that holds it, which makes a preceding link or
// rename last through a crash.
int16_t Platform::SyncDirectory(const std::string& path) {
  LastError = 0;
  int fd = ::open(DirectoryPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError = OpenError(errno, path);
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; that is not a failure.
  if (r != 0 && err != EINVAL && err != EROFS) return LastError = DosError(err, Context::kWrite);
  return 0;
}

// Tells whether path still leads to the open file, or whether another has been put in its place.
// False as well when either cannot be examined, with LastError left at 0.
bool Platform::SameFile(int32_t handle, const std::string& path) {
  LastError = 0;
  struct stat open {
  }, named{};
  if (::fstat(handle, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int32_t Platform::GetAttributes(const std::string& path) {
  LastError = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    LastError = OpenError(errno, path);
    return -1;
  }
  int32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= kAttrDirectory;
  // Read-only: no write permission bit at all (what DOS's attribute means),
  // or this process may not open it for writing.
  if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) attrs |= kAttrReadOnly;
  return attrs;
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.Kind = FileKind::Regular;
  else if (S_ISDIR(st.st_mode))
    info.Kind = FileKind::Directory;
  else if (S_ISFIFO(st.st_mode))
    info.Kind = FileKind::Fifo;
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    info.Kind = FileKind::Device;
  else
    info.Kind = FileKind::Other;
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace

FileInfo Platform::Examine(const std::string& path) {
  LastError = 0;
  FileInfo info;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    LastError = OpenError(errno, path);
    // Returns a default FileInfo; LastError is what marks the failure.
    return info;
  }
  return InfoOf(st);
}

int16_t Platform::ListDirectory(const std::string& path, std::vector<DirEntry>& out) {
  LastError = 0;
  out.clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    LastError = errno == ENOTDIR || errno == ENOENT ? dos::kPathNotFound : dos::kAccessDenied;
    return LastError;
  }
  const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.Name = name;
    struct stat st;
    // An entry that cannot be examined, such as a dangling link, is still listed, with a default
    // Info.
    if (::stat((prefix + name).c_str(), &st) == 0) e.Info = InfoOf(st);
    out.push_back(std::move(e));
    // stat may have set errno for this entry, which would look like a failed readdir after the
    // loop.
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  // On a read error the entries found so far remain in out.
  LastError = err != 0 ? DosError(err, Context::kRead) : 0;
  return LastError;
}

std::string Platform::ExpandName(const std::string& name) {
  // A relative name starts from the current directory: in /data/a, "../CUST.NTX" becomes
  // "/data/CUST.NTX".
  std::string full = !name.empty() && name[0] == '/' ? name : CurrentDirectory() + "/" + name;
  // Normalise lexically: no "//", ".", or ".." parts; symlinks are not resolved.
  std::vector<std::string> parts;
  std::string::size_type i = 0;
  while (i <= full.size()) {
    std::string::size_type j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, as POSIX does.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string Platform::ProgramPath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return CurrentDirectory() + "/keyscope";
    // readlink cuts a long path without an error and adds no end mark, so a completely filled
    // buffer may hold only part of it and is doubled.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string Platform::TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so out is never empty when back() is called.
  std::string out = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (out.back() != '/') out += '/';
  return out;
}

// Mixes the process number, the clock and a call counter. Values can still repeat, so users such
// as LinkHidden try again when a name is taken.
uint32_t Platform::UniqueSeed() {
  static std::atomic<uint32_t> calls{0};
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  uint32_t v = static_cast<uint32_t>(::getpid()) * 2654435761u;
  v ^= static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 40503u;
  // The counter changes the result even for calls within one clock tick, and being atomic gives
  // each thread its own number; no other memory depends on its order.
  return v ^ ((calls.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B9u);
}

bool Platform::ErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

DateParts Platform::CurrentDate() {
  time_t now = ::time(nullptr);
  struct tm tm = {};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0: March 2024 is 124 and 2. The weekday runs from 0
  // for Sunday.
  return DateParts{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                   static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_wday)};
}

TimeParts Platform::CurrentTime() {
  struct timespec ts = {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec;
  struct tm tm = {};
  ::localtime_r(&now, &tm);
  // Nanoseconds are cut to whole milliseconds: 987,654,321 gives 987.
  return TimeParts{static_cast<uint16_t>(tm.tm_hour), static_cast<uint16_t>(tm.tm_min),
                   static_cast<uint16_t>(tm.tm_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
}

// Appends to out and does not clear it, so after a false result out may hold the part converted
// before the failure. Other code pages are refused with out untouched.
bool Platform::ConvertDoubleByte(int codepage, std::string_view text, bool toUtf8,
                                 std::string& out) {
  const char* name = codepage == 932   ? "CP932"
                     : codepage == 936 ? "CP936"
                     : codepage == 949 ? "CP949"
                     : codepage == 950 ? "CP950"
                                       : nullptr;
  if (name == nullptr) return false;
  iconv_t cd = toUtf8 ? iconv_open("UTF-8", name) : iconv_open(name, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // iconv wants a pointer to non-const input, hence the copy.
  std::string in(text);
  char* from = in.data();
  size_t left = in.size();
  bool ok = true;
  char buffer[256];
  while (left > 0 && ok) {
    char* to = buffer;
    size_t room = sizeof buffer;
    // Stops at a character without a counterpart, or an incomplete one.
    const size_t done = iconv(cd, &from, &left, &to, &room);
    out.append(buffer, static_cast<size_t>(to - buffer));
    // E2BIG only means that buffer is full: from and left have moved on, and the next round
    // continues there with an empty buffer.
    if (done == static_cast<size_t>(-1) && errno != E2BIG) ok = false;
    // A character the target lacks is given by some converters as '?' and
    // counted: refused too.
    if (done != static_cast<size_t>(-1) && done > 0) ok = false;
  }
  iconv_close(cd);
  return ok;
}

void Platform::Sleep(int milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns; the nanosecond part must stay below one second.
  struct timespec ts = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into ts, so the next call sleeps only the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Platform& Env() {
  return *g_platform;
}

// Returns the former platform so that a caller can put it back. Ownership is not taken: the object
// must outlive its use here.
Platform* SetPlatform(Platform* platform) {
  Platform* previous = g_platform;
  g_platform = platform != nullptr ? platform : &g_posix;
  return previous;
}

// Returns zero-filled, page-aligned memory straight from the system, or null for 0 bytes or on
// failure. It must go back through FreeLargeBuffer, not free or delete.
void* AllocLargeBuffer(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* buffer = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null.
  if (buffer == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)madvise(buffer, bytes, MADV_HUGEPAGE);  // advice only
#endif
  return buffer;
}

// bytes must be the size given to AllocLargeBuffer, as munmap releases just the range it is told;
// null is ignored.
void FreeLargeBuffer(void* buffer, size_t bytes) {
  if (buffer != nullptr) (void)munmap(buffer, bytes);
}

}  // namespace keyscope
