#include "src/primitives/private_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/primitives/secure.h"

namespace quorvin {
namespace {

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

PrivateFileStatus fromOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return PrivateFileStatus::kMissing;
    case ELOOP: return PrivateFileStatus::kSymlink;
    default: return PrivateFileStatus::kUnreadable;
  }
}

// Group-read stays allowed: a key file may be shared with a service's group.
constexpr mode_t kForbiddenModeBits = S_IWGRP | S_IRWXO;

// Opens the folder part of |path| (everything before its last slash).
// |name| then points at the last part.
int openFolder(const char* path, const char*& name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    name = path;
    return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  name = slash + 1;
  if (slash == path) return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char folder[PATH_MAX];
  const std::size_t size = static_cast<std::size_t>(slash - path);
  if (size >= sizeof folder) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(folder, path, size);
  folder[size] = '\0';
  return open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

PrivateFileStatus readChecked(const char* path, char* buffer, std::size_t capacity,
                              std::size_t& length) {
  if (path == nullptr || *path == '\0') return PrivateFileStatus::kMissing;
  const char* name = nullptr;
  const Descriptor folder(openFolder(path, name));
  if (folder.get() < 0) return fromOpenError(errno);
  struct stat info;
  if (fstat(folder.get(), &info) != 0) return PrivateFileStatus::kUnreadable;
  // Whoever may write the folder may replace the file in it.
  if ((info.st_mode & S_IWOTH) != 0) return PrivateFileStatus::kFolderOpen;
  // A path ending in "/" names a folder, never a file.
  if (*name == '\0') return PrivateFileStatus::kNotRegular;

  const Descriptor file(
      openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return fromOpenError(errno);
  if (fstat(file.get(), &info) != 0) return PrivateFileStatus::kUnreadable;
  if (!S_ISREG(info.st_mode)) return PrivateFileStatus::kNotRegular;
  if ((info.st_mode & kForbiddenModeBits) != 0) return PrivateFileStatus::kNotPrivate;
  if (info.st_uid != geteuid() && info.st_uid != 0) return PrivateFileStatus::kWrongOwner;

  for (;;) {
    // One byte past the capacity is read into a scratch byte, to tell a file
    // that fits exactly from a longer one.
    char extra;
    const bool full = length == capacity;
    const ssize_t n = full ? read(file.get(), &extra, 1)
                           : read(file.get(), buffer + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PrivateFileStatus::kUnreadable;
    if (n == 0) return PrivateFileStatus::kRead;
    if (full) {
      secureWipe(&extra, 1);
      return PrivateFileStatus::kTooLarge;
    }
    length += static_cast<std::size_t>(n);
  }
}

}  // namespace

PrivateFileStatus readPrivateFile(const char* path, char* buffer, std::size_t capacity,
                                  std::size_t& length) {
  length = 0;
  const PrivateFileStatus status = readChecked(path, buffer, capacity, length);
  if (status != PrivateFileStatus::kRead) {
    secureWipe(buffer, length);
    length = 0;
  }
  return status;
}

const char* privateFileStatusText(PrivateFileStatus status) {
  switch (status) {
    case PrivateFileStatus::kRead: return "was read";
    case PrivateFileStatus::kMissing: return "does not exist";
    case PrivateFileStatus::kSymlink: return "is a symbolic link (name the file itself)";
    case PrivateFileStatus::kNotRegular: return "is not a regular file";
    case PrivateFileStatus::kNotPrivate:
      return "is not private: its group may write it or others have access (chmod 600 or 640)";
    case PrivateFileStatus::kWrongOwner:
      return "belongs to another user (it must belong to the user reading it, or to root)";
    case PrivateFileStatus::kFolderOpen:
      return "is in a folder that others can write (chmod o-w the folder)";
    case PrivateFileStatus::kTooLarge: return "is too large";
    case PrivateFileStatus::kUnreadable: return "cannot be read";
  }
  return "cannot be read";
}

}  // namespace quorvin
