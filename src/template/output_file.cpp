// Output files written by their kind: replaced, copied into, or written as they are.
#include "template/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace tallyweave::templates {
namespace {

constexpr size_t kBufferSize = size_t{1} << 16;
constexpr int kMaxLinks = 40;  // as the kernel follows them

// Writes all of `data` to `fd`, again after an interruption or a short write. The error number of
// a failure, or 0.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

// The folder of a path, "." for a bare name.
std::filesystem::path FolderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The name a chain of symbolic links ends in, for a path that names no file (a link to nothing
// ends in the name it points to). Empty, with errno set, for a chain too long to be followed.
std::string LastName(const std::string& path) {
  std::string name = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::array<char, PATH_MAX> target{};
    const ssize_t length = readlink(name.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return name;
    const std::filesystem::path next(std::string(target.data(), static_cast<size_t>(length)));
    name = next.is_absolute() ? next.string() : (FolderOf(name) / next).string();
  }
  errno = ELOOP;
  return {};
}

// Creates a file under a new name (".BASE.XXXXXX") in `folder`, readable and writable, with the
// mode any new file gets under the umask. Never opens anything that was there. The descriptor,
// or -1 with errno set.
int CreateUnique(const std::filesystem::path& folder, const std::string& base, std::string* name) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'X');
    for (char& c : suffix) c = kLetters[random() % kLetters.size()];
    const std::string candidate = (folder / ("." + base + "." + suffix)).string();
    const int fd =
        open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Makes a rename in `folder` durable. A failure here loses nothing that is not already in place.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

// Decides the way of writing from what the path names now, and opens what Write writes to.
std::unique_ptr<OutputFile> OutputFile::Make(const std::string& path, bool named,
                                             std::string* error) {
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->path_ = path;
  out->named_ = named;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = fmt::format("cannot write {}: it is a directory", path);
      return nullptr;
    }
    if (S_ISSOCK(st.st_mode)) {
      *error = fmt::format("cannot write {}: it is a socket", path);
      return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
      char* real = realpath(path.c_str(), nullptr);
      if (real == nullptr) {
        *error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
        return nullptr;
      }
      out->target_ = real;
      std::free(real);
      out->exists_ = true;
      out->before_ = st;
      out->way_ = st.st_nlink > 1 ? Way::kCopyInPlace : Way::kReplace;
    } else {
      out->target_ = path;
      out->way_ = Way::kDirect;
    }
  } else if (errno == ENOENT) {
    out->target_ = LastName(path);
    if (out->target_.empty()) {
      *error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    out->way_ = Way::kReplace;
  } else {
    *error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
    return nullptr;
  }

  if (out->way_ == Way::kDirect && !named) {
    out->fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (out->fd_ < 0) {
      *error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    return out;
  }
  // A temporary file beside the target, so that the rename stays in one file system; for a named
  // writer of a FIFO or a device, in the temporary folder.
  const bool beside = out->way_ != Way::kDirect;
  std::error_code ec;
  const std::filesystem::path folder =
      beside ? FolderOf(out->target_) : std::filesystem::temp_directory_path(ec);
  const std::string base =
      beside ? std::filesystem::path(out->target_).filename().string() : "tallyweave";
  out->fd_ = CreateUnique(folder, base, &out->temporary_);
  if (out->fd_ < 0) {
    *error = fmt::format("cannot create a file beside {}: {}", beside ? path : folder.string(),
                         std::strerror(errno));
    return nullptr;
  }
  if (named) {
    close(out->fd_);
    out->fd_ = -1;
  }
  return out;
}

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path, std::string* error) {
  return Make(path, false, error);
}

std::unique_ptr<OutputFile> OutputFile::OpenForNamedWriter(const std::string& path,
                                                           std::string* error) {
  return Make(path, true, error);
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->path_ = "standard output";
  out->way_ = Way::kDirect;
  out->fd_ = STDOUT_FILENO;
  out->own_fd_ = false;
  return out;
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Write(std::string_view data) {
  if (named_ || !failure_.empty()) return;
  buffer_.append(data);
  if (buffer_.size() >= kBufferSize) Flush();
}

bool OutputFile::Flush() {
  if (buffer_.empty() || !failure_.empty()) return failure_.empty();
  const int error_number = WriteAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (error_number != 0) failure_ = Fail("cannot write", error_number);
  return failure_.empty();
}

std::string OutputFile::Fail(const std::string& what, int error_number) {
  const std::string where = own_fd_ ? path_ : "to " + path_;
  return fmt::format("{} {}: {}", what, where, std::strerror(error_number));
}

void OutputFile::Discard() {
  if (fd_ >= 0 && own_fd_) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

std::string OutputFile::Commit() {
  committed_ = true;
  std::string failure;
  if (!named_ && !Flush()) {
    failure = failure_;
  } else if (way_ == Way::kReplace) {
    failure = CommitReplace();
  } else if (way_ == Way::kCopyInPlace) {
    failure = CommitCopy(target_, true);
  } else if (named_) {
    failure = CommitCopy(path_, false);
  } else if (own_fd_) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) failure = Fail("cannot write", errno);
  }
  Discard();
  return failure;
}

// Gives the temporary file the old file's owner and permission bits, syncs and closes it, and
// renames it over the target.
std::string OutputFile::CommitReplace() {
  int fd = fd_;
  fd_ = -1;
  if (named_) fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot write", errno);
  if (exists_) {
    // Setting the owner first, as a change of owner may clear permission bits.
    if (fchown(fd, before_.st_uid, before_.st_gid) != 0) {
      // Only a privileged process may give a file away; the new file keeps the writer's owner.
    }
    if (fchmod(fd, before_.st_mode & 0777) != 0) {
      const int error_number = errno;
      close(fd);
      return Fail("cannot keep the permissions of", error_number);
    }
  }
  if (fsync(fd) != 0) {
    const int error_number = errno;
    close(fd);
    return Fail("cannot write", error_number);
  }
  if (close(fd) != 0) return Fail("cannot write", errno);
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return Fail("cannot write", errno);
  temporary_.clear();
  SyncFolder(FolderOf(target_));
  return {};
}

// Copies the temporary file's content into `into`, which keeps its identity (its inode, and so
// every name and its permissions). With `reserve` (a regular file), the space is reserved first,
// so that a full disk is found before the old content is touched; the file is then cut to the
// new length and synced.
std::string OutputFile::CommitCopy(const std::string& into, bool reserve) {
  const int in = named_ ? open(temporary_.c_str(), O_RDONLY | O_CLOEXEC) : fd_;
  if (!named_) fd_ = -1;
  if (in < 0) return Fail("cannot write", errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } in_closer{in};
  struct stat st {};
  if (fstat(in, &st) != 0 || lseek(in, 0, SEEK_SET) != 0) return Fail("cannot write", errno);
  const int out = open(into.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (out < 0) return Fail("cannot open", errno);
  int error_number = 0;
  if (reserve && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    error_number = errno;
  }
  std::string chunk(kBufferSize, '\0');
  while (error_number == 0) {
    const ssize_t got = read(in, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_number = errno;
    if (got <= 0) break;
    error_number = WriteAll(out, chunk.data(), static_cast<size_t>(got));
  }
  if (error_number == 0 && reserve && (ftruncate(out, st.st_size) != 0 || fsync(out) != 0)) {
    error_number = errno;
  }
  if (close(out) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0) return Fail("cannot write", error_number);
  return {};
}

}  // namespace tallyweave::templates
