// tests/support/test_support.cc: temp dirs, argv copies, output capture,
// forked children and the readers of what velk wrote.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, so it needs a
  // writable buffer, and path_ is copied only afterwards.
  std::string tmpl = std::string(base != nullptr && base[0] ? base : "/tmp") + "/velk-test-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ArgvCopy::ArgvCopy(const char* program, const std::vector<const char*>& args) {
  words_.emplace_back(program);
  for (const char* a : args) words_.emplace_back(a);
  // Pointers are taken only once words_ has stopped growing; a reallocation would move the strings
  // and could leave earlier pointers dangling.
  for (std::string& w : words_) ptrs_.push_back(&w[0]);
  ptrs_.push_back(nullptr);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, which ReadIfd rejects as shorter than its
  // 8-byte header.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace {

uint32_t get_uint(const std::string& b, size_t at, int bytes, bool big) {
  uint32_t v = 0;
  for (int k = 0; k < bytes; k++) {
    // The most significant byte is always taken first, so little-endian input is walked backwards:
    // bytes 2A 00 give 0, then 0x2A, hence 42. The uint8_t cast stops bytes above 0x7F from
    // sign-extending.
    uint32_t byte = uint8_t(b[at + (big ? k : bytes - 1 - k)]);
    v = v << 8 | byte;
  }
  return v;
}

}  // namespace

bool ReadIfd(const std::string& path, std::vector<IfdEntry>& out) {
  out.clear();
  const std::string b = ReadFile(path);
  if (b.size() < 8) return false;
  bool big;
  if (b.compare(0, 2, "II") == 0) {
    big = false;
  } else if (b.compare(0, 2, "MM") == 0) {
    big = true;
  } else {
    return false;
  }
  if (get_uint(b, 2, 2, big) != 42) return false;
  size_t ifd = get_uint(b, 4, 4, big);
  if (ifd + 2 > b.size()) return false;
  size_t n = get_uint(b, ifd, 2, big);
  // This one check covers every read in the loop: with ifd 8 and 3 entries, the file needs 8 + 2 +
  // 36 = 46 bytes.
  if (ifd + 2 + 12 * n > b.size()) return false;
  for (size_t k = 0; k < n; k++) {
    size_t at = ifd + 2 + 12 * k;
    IfdEntry e;
    e.tag = uint16_t(get_uint(b, at, 2, big));
    e.type = uint16_t(get_uint(b, at + 2, 2, big));
    e.count = get_uint(b, at + 4, 4, big);
    // A single SHORT sits in the first two bytes of the value field.
    e.value =
        e.type == 3 && e.count == 1 ? get_uint(b, at + 8, 2, big) : get_uint(b, at + 8, 4, big);
    out.push_back(e);
  }
  return true;
}

OutputCapture::OutputCapture() {
  // Text buffered before the capture must reach the original descriptors, not the temp files.
  fflush(stdout);
  fflush(stderr);
  out_file_ = tmpfile();
  err_file_ = tmpfile();
  if (out_file_ == nullptr || err_file_ == nullptr) abort();
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  dup2(fileno(out_file_), 1);
  dup2(fileno(err_file_), 2);
}

OutputCapture::~OutputCapture() { Stop(); }

namespace {

std::string slurp(FILE* f) {
  std::string s;
  // Writes through the duplicated descriptor moved the shared file offset to the end, so reading
  // must restart from the beginning.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

}  // namespace

void OutputCapture::Stop() {
  // A negative saved_out_ marks a finished capture, so the destructor can follow an explicit Stop.
  if (saved_out_ < 0) return;
  // Flush while 1 and 2 still lead to the temp files, or the last captured text would go to the
  // restored output.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
  out_ = slurp(out_file_);
  err_ = slurp(err_file_);
  fclose(out_file_);
  fclose(err_file_);
  out_file_ = err_file_ = nullptr;
}

bool ChildResult::exited() const { return WIFEXITED(status); }
// -1 lies outside the 0 to 255 range of real exit codes, so it marks a child that did not exit
// normally.
int ChildResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int ChildResult::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

ChildResult RunInChild(const std::function<int()>& body) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) abort();
  // Unflushed text would be copied into the child by fork and show up again in its captured
  // output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    int code = body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the atexit handlers and static destructors inherited from the parent; it does
    // not flush stdio either, hence the flushes above.
    _exit(code);
  }
  // While the parent held a write end open, read would never report end of file and the loop would
  // not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Read both pipes as the child writes, so a chatty child never blocks.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int k = 0; k < 2; k++) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, size_t(n));
      } else {
        close(fds[k].fd);
        // poll ignores negative descriptors, so the other pipe can be drained alone.
        fds[k].fd = -1;
        open_pipes--;
      }
    }
  }
  waitpid(pid, &result.status, 0);
  return result;
}

ChdirGuard::ChdirGuard(const std::string& to) {
  char buf[4096];
  saved = getcwd(buf, sizeof buf) != nullptr ? buf : ".";
  EXPECT_EQ(0, chdir(to.c_str()));
}

ChdirGuard::~ChdirGuard() { EXPECT_EQ(0, chdir(saved.c_str())); }

std::vector<uint32_t> ReadGridWords(const std::string& path, int w, int h) {
  TiffImage img;
  // The writer declares no extra sample for alpha; libtiff warns on every read.
  TIFFErrorHandler warn = TIFFSetWarningHandler(nullptr);
  EXPECT_TRUE(ReadTiff(path, img)) << path;
  TIFFSetWarningHandler(warn);
  EXPECT_EQ(w, img.width);
  EXPECT_EQ(h, img.height);
  EXPECT_EQ(4, img.samples);
  std::vector<uint32_t> words(size_t(w) * h);
  // EXPECT does not stop the function; a size mismatch returns zeroed words instead of indexing
  // past img.bytes.
  if (img.bytes.size() != words.size() * 4) return words;
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      // Rows are flipped: with h = 3, output row 0 comes from image row 2.
      const uint8_t* b = &img.bytes[(size_t(h - 1 - i) * w + j) * 4];
      words[size_t(i) * w + j] = Rgba(b[0], b[1], b[2], b[3]);
    }
  }
  return words;
}
