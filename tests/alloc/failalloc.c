/* tests/alloc/failalloc.c: an LD_PRELOAD shim that makes the N-th memory
 * allocation of a run fail (FAILALLOC_N), counting every malloc, calloc,
 * realloc, posix_memalign, aligned_alloc, memalign and operator new made
 * from main on (the loader's and the libraries' start-up are not counted).
 * It writes to the file FAILALLOC_LOG a line "failed N FUNCTION SIZE" and
 * the call's stack when it fails one, and "signal S" and the stack when the
 * process dies of a signal, so that the test can tell where a crash came
 * from. Built without sanitizers: it sits in front of their allocator. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef void (*free_fn)(void*);
typedef int (*posix_memalign_fn)(void**, size_t, size_t);
typedef void* (*aligned_fn)(size_t, size_t);
typedef void* (*new_fn)(size_t);
typedef void* (*new_nothrow_fn)(size_t, const void*);
typedef void* (*new_aligned_fn)(size_t, size_t);
typedef void* (*new_aligned_nothrow_fn)(size_t, size_t, const void*);

static malloc_fn real_malloc;
static calloc_fn real_calloc;
static realloc_fn real_realloc;
static free_fn real_free;
static posix_memalign_fn real_posix_memalign;
static aligned_fn real_aligned_alloc, real_memalign;
static new_fn real_new, real_new_array;
static new_nothrow_fn real_new_nothrow, real_new_array_nothrow;
static new_aligned_fn real_new_aligned, real_new_array_aligned;
static new_aligned_nothrow_fn real_new_aligned_nothrow, real_new_array_aligned_nothrow;
static void (*throw_bad_alloc)(void);

/* dlsym allocates before the real functions are known: from here. */
static char bootstrap[65536] __attribute__((aligned(64)));
static size_t bootstrap_used;
static int in_bootstrap(const void* p) {
  return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}
static void* bootstrap_alloc(size_t n) {
  n = (n + 63) & ~(size_t)63;
  if (bootstrap_used + n > sizeof bootstrap) return NULL;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += n;
  return p;
}

static int ready;            /* the real functions are known */
static int counting;         /* main has started */
static long fail_at;         /* FAILALLOC_N */
static long calls;           /* allocations counted so far */
static int log_fd = -1;
static __thread int depth;   /* inside one of ours: nested calls pass through */

static void put(const char* s) {
  if (log_fd >= 0 && write(log_fd, s, strlen(s)) < 0) {
  }
}

static void put_stack(void) {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (log_fd >= 0) backtrace_symbols_fd(frames, n, log_fd);
}

/* Whether this allocation is the one to fail; logs it with its stack. A
 * failure sets errno as the C library's allocator does. */
static int fails(const char* what, size_t size) {
  if (!counting || depth > 0 || fail_at <= 0) return 0;
  if (++calls != fail_at) return 0;
  errno = ENOMEM;
  depth++;
  char line[128];
  snprintf(line, sizeof line, "failed %ld %s %zu\n", calls, what, size);
  put(line);
  put_stack();
  depth--;
  errno = ENOMEM;
  return 1;
}

static void on_fatal(int sig) {
  char line[64];
  snprintf(line, sizeof line, "signal %d\n", sig);
  put(line);
  put_stack();
  signal(sig, SIG_DFL);
  raise(sig);
}

static int (*real_main)(int, char**, char**);
static int counted_main(int argc, char** argv, char** envp) {
  const int fatal[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
  for (size_t k = 0; k < sizeof fatal / sizeof fatal[0]; k++) signal(fatal[k], on_fatal);
  counting = 1;
  return real_main(argc, argv, envp);
}

typedef int (*start_fn)(int (*)(int, char**, char**), int, char**, void (*)(void),
                        void (*)(void), void (*)(void), void*);
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                      void (*init)(void), void (*fini)(void), void (*rtld_fini)(void),
                      void* stack_end) {
  start_fn real_start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((constructor)) static void setup(void) {
  real_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
  real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
  real_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
  real_free = (free_fn)dlsym(RTLD_NEXT, "free");
  real_posix_memalign = (posix_memalign_fn)dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = (aligned_fn)dlsym(RTLD_NEXT, "aligned_alloc");
  real_memalign = (aligned_fn)dlsym(RTLD_NEXT, "memalign");
  real_new = (new_fn)dlsym(RTLD_NEXT, "_Znwm");
  real_new_array = (new_fn)dlsym(RTLD_NEXT, "_Znam");
  real_new_nothrow = (new_nothrow_fn)dlsym(RTLD_NEXT, "_ZnwmRKSt9nothrow_t");
  real_new_array_nothrow = (new_nothrow_fn)dlsym(RTLD_NEXT, "_ZnamRKSt9nothrow_t");
  real_new_aligned = (new_aligned_fn)dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t");
  real_new_array_aligned = (new_aligned_fn)dlsym(RTLD_NEXT, "_ZnamSt11align_val_t");
  real_new_aligned_nothrow =
      (new_aligned_nothrow_fn)dlsym(RTLD_NEXT, "_ZnwmSt11align_val_tRKSt9nothrow_t");
  real_new_array_aligned_nothrow =
      (new_aligned_nothrow_fn)dlsym(RTLD_NEXT, "_ZnamSt11align_val_tRKSt9nothrow_t");
  throw_bad_alloc = (void (*)(void))dlsym(RTLD_DEFAULT, "_ZSt17__throw_bad_allocv");
  ready = 1;
  const char* n = getenv("FAILALLOC_N");
  fail_at = n != NULL ? atol(n) : 0;
  const char* path = getenv("FAILALLOC_LOG");
  if (path != NULL) log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  /* backtrace loads its unwinder on first use, allocating: do it now. */
  void* frame[1];
  depth++;
  backtrace(frame, 1);
  depth--;
}

void* malloc(size_t n) {
  if (!ready) return bootstrap_alloc(n);
  if (fails("malloc", n)) return NULL;
  depth++;
  void* p = real_malloc(n);
  depth--;
  return p;
}

void* calloc(size_t k, size_t n) {
  if (!ready) {
    void* p = bootstrap_alloc(k * n);
    if (p != NULL) memset(p, 0, k * n);
    return p;
  }
  if (fails("calloc", k * n)) return NULL;
  depth++;
  void* p = real_calloc(k, n);
  depth--;
  return p;
}

void* realloc(void* old, size_t n) {
  if (!ready || in_bootstrap(old)) {
    void* p = ready ? malloc(n) : bootstrap_alloc(n);
    if (p != NULL && old != NULL) {
      const size_t left = (size_t)(bootstrap + sizeof bootstrap - (const char*)old);
      memcpy(p, old, n < left ? n : left);
    }
    return p;
  }
  if (fails("realloc", n)) return NULL;
  depth++;
  void* p = real_realloc(old, n);
  depth--;
  return p;
}

void free(void* p) {
  if (p == NULL || in_bootstrap(p)) return;
  real_free(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (fails("posix_memalign", n)) return ENOMEM;
  depth++;
  int r = real_posix_memalign(out, align, n);
  depth--;
  return r;
}

void* aligned_alloc(size_t align, size_t n) {
  if (fails("aligned_alloc", n)) return NULL;
  depth++;
  void* p = real_aligned_alloc(align, n);
  depth--;
  return p;
}

void* memalign(size_t align, size_t n) {
  if (fails("memalign", n)) return NULL;
  depth++;
  void* p = real_memalign(align, n);
  depth--;
  return p;
}

/* operator new and new[]: the throwing forms throw std::bad_alloc as the
 * library's would, the nothrow forms return null. */
#define THROWING(name, real, ...)                 \
  if (fails(name, n)) throw_bad_alloc();          \
  depth++;                                        \
  void* p = real(__VA_ARGS__);                    \
  depth--;                                        \
  return p;
#define NOTHROW(name, real, ...)                  \
  if (fails(name, n)) return NULL;                \
  depth++;                                        \
  void* p = real(__VA_ARGS__);                    \
  depth--;                                        \
  return p;

void* _Znwm(size_t n) { THROWING("operator new", real_new, n) }
void* _Znam(size_t n) { THROWING("operator new[]", real_new_array, n) }
void* _ZnwmRKSt9nothrow_t(size_t n, const void* t) {
  NOTHROW("operator new(nothrow)", real_new_nothrow, n, t)
}
void* _ZnamRKSt9nothrow_t(size_t n, const void* t) {
  NOTHROW("operator new[](nothrow)", real_new_array_nothrow, n, t)
}
void* _ZnwmSt11align_val_t(size_t n, size_t a) {
  THROWING("operator new(aligned)", real_new_aligned, n, a)
}
void* _ZnamSt11align_val_t(size_t n, size_t a) {
  THROWING("operator new[](aligned)", real_new_array_aligned, n, a)
}
void* _ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, size_t a, const void* t) {
  NOTHROW("operator new(aligned, nothrow)", real_new_aligned_nothrow, n, a, t)
}
void* _ZnamSt11align_val_tRKSt9nothrow_t(size_t n, size_t a, const void* t) {
  NOTHROW("operator new[](aligned, nothrow)", real_new_array_aligned_nothrow, n, a, t)
}
