// tests/support/test_support.h: what every test binary needs: temporary
// directories, writable argv copies, captured output, forked children, and
// the TIFF fixture writer and reader of tiff_files.h.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/tiff_files.h"

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writable copies of a command line, for getopt.
class ArgvCopy {
 public:
  ArgvCopy(const char* program, const std::vector<const char*>& args);
  int argc() const { return int(ptrs_.size()) - 1; }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// Changes the working directory for its lifetime (the exports write into
// it), and changes back.
struct ChdirGuard {
  explicit ChdirGuard(const std::string& to);
  ~ChdirGuard();
  ChdirGuard(const ChdirGuard&) = delete;
  ChdirGuard& operator=(const ChdirGuard&) = delete;
  std::string saved;
};

// An image velk wrote, as words in grid order (file row 0 is grid row
// H - 1); checks its size and four samples.
std::vector<uint32_t> ReadGridWords(const std::string& path, int w, int h);

// The whole content of a file.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// One entry of a TIFF file's first directory, as stored: libtiff sorts the
// entries by tag number, so the list also shows which tags a writer set.
struct IfdEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  uint32_t value = 0;  // the value itself for one SHORT or LONG, else the offset
};
// Parses the first directory of a classic (not BigTIFF) file of either byte
// order; false when the bytes are not such a file.
bool ReadIfd(const std::string& path, std::vector<IfdEntry>& out);

// Redirects the stdout and stderr file descriptors into temporary files, so
// that printf, fprintf(stderr), libtiff's and getopt's diagnostics are all
// caught, until Stop() (or destruction) restores them. Nothing printed by
// gtest itself may happen in between: assert after Stop().
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  void Stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  int saved_out_ = -1, saved_err_ = -1;
  FILE* out_file_ = nullptr;
  FILE* err_file_ = nullptr;
  std::string out_, err_;
};

// How a forked child ended and what it printed. The child's stdout and
// stderr go to pipes (not files, so a file-size limit set in the child
// does not cut them short).
struct ChildResult {
  int status = 0;  // as waitpid gives it
  std::string out, err;
  bool exited() const;
  int exit_code() const;  // -1 when the child did not exit
  int signal() const;     // 0 when the child was not killed by a signal
};
// Runs body in a forked child, which ends with _exit(body()) after flushing
// stdio, so the child runs no atexit handlers and no gtest teardown. Use it
// for code that aborts or exits, or that needs process limits of its own.
ChildResult RunInChild(const std::function<int()>& body);
