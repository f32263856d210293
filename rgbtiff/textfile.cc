// rgbtiff/textfile.cc: the text writer, a stream over a staged file.
#include "rgbtiff/textfile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "rgbtiff/internal.h"
#include "rgbtiff/staged_file.h"

struct textWriter {
  stagedFile file;
  FILE* text = nullptr;
  bool failed = false;  // a write fell short
};

namespace {

textWriter* give_up(textWriter* w) {
  staged_release(w->file);
  delete w;
  return nullptr;
}

}  // namespace

textWriter* text_open(const char* name, rgbtiffReport* report) {
  if (!staged_named(name, report)) return nullptr;
  textWriter* w = new (std::nothrow) textWriter();
  if (w == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    return nullptr;
  }
  const int fd = staged_open(w->file, name, false, report);
  if (fd < 0) return give_up(w);
  w->text = fdopen(fd, "w");
  if (w->text == nullptr) {
    say_why(report, "%s: cannot create the file: %s", name, strerror(errno));
    close(fd);
    staged_remove(w->file);
    return give_up(w);
  }
  return w;
}

int text_write(textWriter* w, const char* text, size_t length) {
  if (fwrite(text, 1, length, w->text) == length) return 1;
  // The stream's buffer went to the file and the file took no more: the
  // first failure has the reason, the later ones only follow from it.
  if (!w->failed)
    say_why(w->file.report, "%s: cannot write the file: %s", w->file.name, strerror(errno));
  w->failed = true;
  return 0;
}

int text_commit(textWriter* w) {
  const char* name = w->file.name;
  rgbtiffReport* report = w->file.report;
  int ok = !w->failed;
  if (ok && (fflush(w->text) != 0 || ferror(w->text))) {
    say_why(report, "%s: cannot write the file: %s", name, strerror(errno));
    ok = 0;
  }
  if (ok) ok = staged_copy_into_pipe(w->file, fileno(w->text));
  if (fclose(w->text) != 0 && ok) {
    say_why(report, "%s: cannot write the file: %s", name, strerror(errno));
    ok = 0;
  }
  ok = staged_finish(w->file, ok);
  give_up(w);
  return ok;
}

void text_abandon(textWriter* w) {
  fclose(w->text);
  staged_remove(w->file);
  give_up(w);
}
