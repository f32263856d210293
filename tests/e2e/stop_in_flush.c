/* tests/e2e/stop_in_flush.c: an LD_PRELOAD shim for signals.sh. The
 * process stops itself (SIGSTOP) in its VELK_STOP_AT_FLUSH-th call of
 * TIFFFlush made from outside libtiff, the moment an image sits complete
 * in its temporary file before the rename, or in its VELK_STOP_AT_FFLUSH-th
 * call of fflush, where a text file such as the region table is completed,
 * so that the test sends its signal then instead of racing the write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct tiff TIFF;

int TIFFFlush(TIFF* tif) {
  static int (*real)(TIFF*);
  static int calls;
  static const void* library;
  if (real == NULL) {
    real = (int (*)(TIFF*))dlsym(RTLD_NEXT, "TIFFFlush");
    Dl_info info;
    if (real != NULL && dladdr((void*)real, &info) != 0) library = info.dli_fbase;
  }
  /* TIFFClose flushes again from inside the library: not counted. */
  Dl_info caller;
  const int inside =
      dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fbase == library;
  const char* at = getenv("VELK_STOP_AT_FLUSH");
  if (!inside && at != NULL && ++calls == atoi(at)) raise(SIGSTOP);
  return real(tif);
}

int fflush(FILE* f) {
  static int (*real)(FILE*);
  static int calls;
  if (real == NULL) real = (int (*)(FILE*))dlsym(RTLD_NEXT, "fflush");
  const char* at = getenv("VELK_STOP_AT_FFLUSH");
  if (at != NULL && ++calls == atoi(at)) raise(SIGSTOP);
  return real(f);
}
