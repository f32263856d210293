// rgbtiff/staged_file.h: how every output file is written, images and text
// alike: through a temporary file beside the target that is renamed over it
// only once complete, so that a failure never leaves a truncated file or
// destroys an earlier one. The target is the file a symbolic link names
// (created when it does not exist yet); a file replaced keeps its mode. A
// named pipe gets the finished file's bytes copied into it at the end (the
// file is staged, unnamed, in $TMPDIR or /tmp), and so does a character
// device for an image; a text file goes into a device in place, and so does
// an image into anything else that is not a regular file. The writers over
// it (rgbtiff.h, textfile.h) are what callers see.
#pragma once

#include "rgbtiff/rgbtiff.h"

struct stagedFile {
  char* target = nullptr;  // the file the output ends up in (through links, the one they name)
  char* tmp = nullptr;     // the temporary file beside it; null when none has a name
  int tmp_dir = -1;        // the directory tmp was made in, wherever it goes; -1 when unknown
  int pipe = -1;  // a pipe or character device the finished file is copied into; -1 otherwise
  bool pipe_is_fifo = false;  // pipe is a named pipe, not a character device
  const char* name = nullptr;
  const char* kind = "file";  // "image" or "file", as the reasons say
  rgbtiffReport* report = nullptr;
};

// Clears the report's reason and refuses a missing name (silently) or an
// empty one (with the reason): 1 when name can be written.
int staged_named(const char* name, rgbtiffReport* report);
// Makes the file that the output of name is written into, for an image
// (libtiff seeks, and the reasons say "image") or a text file. Returns its
// descriptor, or -1 with the reason in report. f is released by
// staged_release in either case.
int staged_open(stagedFile& f, const char* name, bool image, rgbtiffReport* report);
// Copies the whole staged file, read through fd from its first byte, into
// the pipe target; 1 at once when the target is no pipe. 0 with the reason.
int staged_copy_into_pipe(stagedFile& f, int fd);
// Ends a temporary file, once the output is closed: renamed over the
// target when ok (0 with the reason when the rename fails, as when its
// directory was moved meanwhile), removed otherwise, through the directory
// it was made in wherever that now is. Returns whether the target now
// holds the output.
int staged_finish(stagedFile& f, int ok);
// Removes the temporary file, if there is one: the writer gave up.
void staged_remove(stagedFile& f);
// Releases what f holds (its pipe, its names); the file it wrote stays.
void staged_release(stagedFile& f);
