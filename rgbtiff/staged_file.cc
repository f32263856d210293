// rgbtiff/staged_file.cc: the temporary file beside the target, its name
// and mode, the links followed to the target, the staged copy for a pipe,
// and the signals held while a temporary file comes and goes.
#include "rgbtiff/staged_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "rgbtiff/internal.h"

namespace {

// The signals on which a process is expected to remove its temporary
// files. They are held back in this thread while a temporary file comes
// into existence or goes away and the report's hook is told, so that a
// handler never misses a file that exists, nor removes one that has just
// become the target.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
};

void announce(const rgbtiffReport* report, const char* path, int in_flight) {
  if (report != nullptr && report->temporary != nullptr)
    report->temporary(report->temporary_user, path, in_flight);
}

// The temporary file's name: a short hidden name in the target's directory,
// so that the final rename is atomic and never crosses a file system, and
// leaves room when the target's name is near the length limit.
char* temporary_name(const char* target) {
  const char* slash = strrchr(target, '/');
  const size_t dir = slash == nullptr ? 0 : size_t(slash - target) + 1;
  static const char kPattern[] = ".velk-XXXXXX";
  char* tmp = static_cast<char*>(malloc(dir + sizeof kPattern));
  if (tmp == nullptr) return nullptr;
  memcpy(tmp, target, dir);
  memcpy(tmp + dir, kPattern, sizeof kPattern);
  return tmp;
}

// The file that name stands for when it is written: name itself, or, along
// a chain of symbolic links, the path the last link holds, which need not
// exist yet: a dangling link creates the file it names, as a plain create
// through it would. Null with errno set (ELOOP for a loop or a chain of
// more than 40 links, as the kernel counts them).
char* link_target(const char* name) {
  char* path = strdup(name);
  for (int hops = 0; path != nullptr; hops++) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char text[PATH_MAX];
    const ssize_t n = hops < 40 ? readlink(path, text, sizeof text - 1) : -1;
    if (n < 0 || size_t(n) >= sizeof text - 1) {
      errno = hops >= 40 ? ELOOP : n < 0 ? errno : ENAMETOOLONG;
      free(path);
      return nullptr;
    }
    text[n] = '\0';
    // A relative link is relative to the directory that holds it.
    const char* slash = strrchr(path, '/');
    const size_t dir = text[0] == '/' || slash == nullptr ? 0 : size_t(slash - path) + 1;
    char* next = static_cast<char*>(malloc(dir + size_t(n) + 1));
    if (next != nullptr) {
      memcpy(next, path, dir);
      memcpy(next + dir, text, size_t(n) + 1);
    }
    free(path);
    path = next;
  }
  errno = ENOMEM;
  return nullptr;
}

// Creates the file path names, ending in six X that become a fresh random
// name, as mkstemp does, but with the given mode for the kernel to apply the
// umask to, as a plain create would. The umask belongs to the whole
// process: reading it means setting it, and a run on another thread would
// create its files in that moment with nothing masked. -1 with errno set.
int create_temporary(char* path, mode_t mode) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char* x = path + strlen(path) - 6;
  for (int attempt = 0; attempt < 256; attempt++) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
      // No entropy to be had: the time and the attempt still differ, and
      // an exclusive create never takes a name that exists.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t v = uint64_t(now.tv_nsec) * 2654435761u ^ uint64_t(now.tv_sec) ^
                   uint64_t(getpid()) << 20 ^ uint64_t(attempt) << 40;
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 7);
    }
    for (int i = 0; i < 6; i++) x[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A file to build the image in before its bytes go into a pipe: libtiff
// must seek, a pipe cannot. It is removed from its directory at once, so
// that no run, however it ends, leaves it behind.
int staging_file(const char* name, rgbtiffReport* report) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  static const char kPattern[] = "/.velk-XXXXXX";
  const size_t length = strlen(dir);
  char* tmp = static_cast<char*>(malloc(length + sizeof kPattern));
  if (tmp == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    return -1;
  }
  memcpy(tmp, dir, length);
  memcpy(tmp + length, kPattern, sizeof kPattern);
  const int fd = mkstemp(tmp);
  if (fd < 0)
    say_why(report, "%s: cannot make the file to stage the image for the pipe in %s: %s", name, dir,
            strerror(errno));
  else
    unlink(tmp);
  free(tmp);
  return fd;
}

// The directory the temporary file was made in, for removing the file
// there even once the directory has been moved or renamed: the text of its
// name before the last slash, "/" at the root. -1 when it cannot be had.
int temporary_directory(const char* tmp) {
  const char* slash = strrchr(tmp, '/');
  if (slash == nullptr) return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char* dir = strndup(tmp, slash == tmp ? 1 : size_t(slash - tmp));
  const int fd = dir != nullptr ? open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  free(dir);
  return fd;
}

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void unlink_temporary(const stagedFile& f) {
  if (f.tmp_dir < 0 || unlinkat(f.tmp_dir, base_name(f.tmp), 0) != 0) unlink(f.tmp);
}

// Whether the temporary file is still in its directory while its name no
// longer finds it: the directory was moved or removed since it was made.
bool directory_moved(const stagedFile& f) {
  struct stat st;
  return f.tmp_dir >= 0 && fstatat(f.tmp_dir, base_name(f.tmp), &st, 0) == 0 &&
         access(f.tmp, F_OK) != 0;
}

}  // namespace

int staged_named(const char* name, rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr) return 0;
  if (name[0] == '\0') {
    say_why(report, "no output image named: the name is empty");
    return 0;
  }
  return 1;
}

int staged_open(stagedFile& f, const char* name, bool image, rgbtiffReport* report) {
  const char* kind = image ? "image" : "file";
  f.name = name;
  f.kind = kind;
  f.report = report;
  // A regular file, or one that does not exist yet, is written through a
  // temporary file renamed over the file the name stands for (through a
  // link, the file the link names). Something else is never replaced,
  // since renaming over it would replace the node itself: a named pipe
  // receives the finished file's bytes, and so does a character device
  // such as /dev/null when the file is an image (libtiff seeks, and a
  // character device cannot give back what was written); a text file goes
  // into a character device in place, and anything else is written in
  // place.
  enum { kRename, kInPlace, kIntoPipe } how = kRename;
  struct stat st;
  bool replaced = false;
  if (stat(name, &st) == 0) {
    replaced = S_ISREG(st.st_mode);
    if (!replaced)
      how = S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && image) ? kIntoPipe : kInPlace;
    f.target = replaced ? link_target(name) : strdup(name);
  } else if (errno != ELOOP) {  // a loop leaves no target
    f.target = link_target(name);
  }
  if (f.target == nullptr) {
    if (errno == ELOOP)
      say_why(report, "%s: cannot create the %s: the name is a loop of symbolic links", name, kind);
    else
      say_why(report, "%s: cannot create the %s: %s", name, kind, strerror(errno));
    return -1;
  }
  // A file the caller may not write is not replaced, as a plain overwrite
  // would refuse it, though the directory would allow the rename.
  if (replaced && faccessat(AT_FDCWD, f.target, W_OK, AT_EACCESS) != 0) {
    say_why(report, "%s: cannot replace the %s: %s", name, kind, strerror(errno));
    return -1;
  }
  int fd = -1;
  if (how == kRename) {
    f.tmp = temporary_name(f.target);
    if (f.tmp == nullptr) {
      say_why(report, "%s: out of memory for the image writer", name);
      return -1;
    }
    {
      HeldSignals held;
      // A new file gets the mode a plain create gives; one that replaces a
      // file starts private and takes that file's mode below.
      fd = create_temporary(f.tmp, replaced ? 0600 : 0666);
      if (fd >= 0) announce(report, f.tmp, 1);
    }
    if (fd < 0) {
      say_why(report, "%s: cannot create the %s: %s", name, kind, strerror(errno));
      return -1;
    }
    f.tmp_dir = temporary_directory(f.tmp);
    // A file replaced keeps its mode (and its owner and group where the
    // caller may give them).
    if (replaced) {
      if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, uid_t(-1), st.st_gid) != 0) {
        // Not ours to give away: the file keeps the caller's owner and group.
      }
      fchmod(fd, st.st_mode & 07777);
    }
  } else {
    // Opened without waiting: a pipe without a reader fails at once
    // (ENXIO) instead of blocking.
    const int target = open(f.target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target < 0) {
      if (errno == ENXIO && how == kIntoPipe)
        say_why(report, "%s: cannot write the %s: the pipe has no reader", name, kind);
      else
        say_why(report, "%s: cannot create the %s: %s", name, kind, strerror(errno));
      return -1;
    }
    if (how == kInPlace) {
      fd = target;
    } else {
      fcntl(target, F_SETFL, fcntl(target, F_GETFL) & ~O_NONBLOCK);
      f.pipe = target;
      f.pipe_is_fifo = S_ISFIFO(st.st_mode);
      fd = staging_file(name, report);
      if (fd < 0) return -1;
    }
  }
  return fd;
}

int staged_copy_into_pipe(stagedFile& f, int from) {
  if (f.pipe < 0) return 1;
  char buffer[16384];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(from, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      say_why(f.report, "%s: cannot read back the staged image: %s", f.name, strerror(errno));
      return 0;
    }
    if (got == 0) return 1;
    at += got;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(f.pipe, buffer + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        say_why(f.report, "%s: cannot write the image into the %s: %s", f.name,
                f.pipe_is_fifo ? "pipe" : "device", strerror(errno));
        return 0;
      }
      done += put;
    }
  }
}

int staged_finish(stagedFile& f, int ok) {
  if (f.tmp != nullptr) {
    HeldSignals held;
    if (ok && rename(f.tmp, f.target) != 0) {
      if (directory_moved(f))
        say_why(f.report,
                "%s: cannot replace the %s: its directory was moved or removed while it was "
                "written",
                f.name, f.kind);
      else
        say_why(f.report, "%s: cannot replace the %s: %s", f.name, f.kind, strerror(errno));
      ok = 0;
    }
    if (!ok) unlink_temporary(f);
    announce(f.report, f.tmp, 0);
  }
  return ok;
}

// With the signals held, so that a handler never sees the file gone but
// still announced.
void staged_remove(stagedFile& f) {
  if (f.tmp == nullptr) return;
  HeldSignals held;
  unlink_temporary(f);
  announce(f.report, f.tmp, 0);
}

void staged_release(stagedFile& f) {
  if (f.pipe >= 0) close(f.pipe);
  if (f.tmp_dir >= 0) close(f.tmp_dir);
  free(f.target);
  free(f.tmp);
  f = stagedFile();
}
