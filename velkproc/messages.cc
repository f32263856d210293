// velkproc/messages.cc: what a run says: the reason of a failure (kept in
// the run, printed on its err stream), the classic messages on its out
// stream, and the always-on assertion's report. Nothing here prints unless
// the run was given a stream.
#include "velkproc/internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void velk_assert_fail(const char* function, const char* condition) {
  fflush(stdout);
  fprintf(stderr, "velk: velkproc: %s: Assertion `%s' failed.\n", function, condition);
  fflush(stderr);
  abort();
}

char* itoa(int value, char (&buf)[12]) {
  snprintf(buf, sizeof buf, "%d", value);
  return buf;
}

int run_error(velk_run& run, int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(run.message, sizeof run.message, format, ap);
  va_end(ap);
  run.status = status;
  if (run.err != nullptr) fprintf(run.err, "velk: %s\n", run.message);
  return 0;
}

void run_note(velk_run& run, int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(run.message, sizeof run.message, format, ap);
  va_end(ap);
  run.status = status;
}

void run_warning(velk_run& run, const char* format, ...) {
  if (run.err == nullptr) return;
  va_list ap;
  va_start(ap, format);
  fputs("velk: ", run.err);
  vfprintf(run.err, format, ap);
  fputs("\n", run.err);
  va_end(ap);
}

void run_print(velk_run& run, const char* format, ...) {
  if (run.out == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(run.out, format, ap);
  va_end(ap);
}

rgbtiffReport run_report(const velk_run& run) {
  rgbtiffReport r;
  memset(&r, 0, sizeof r);
  r.out = run.out;
  r.err = run.err;
  r.temporary = run.temporary;
  r.temporary_user = run.temporary_user;
  return r;
}

int run_failed_file(velk_run& run, int status, const rgbtiffReport& report) {
  snprintf(run.message, sizeof run.message, "%s", report.why);
  run.status = status;
  return 0;
}
