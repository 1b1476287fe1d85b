// Loaded into the desktop program by an end-to-end test (LD_PRELOAD): notes
// in the file named by LARKO_REPLY_PROBE_LOG every release of a page call's
// reply object that happens off the UI thread (WebKit's objects are let go
// on the thread that runs the page; a release elsewhere crashed the engine).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

void webkit_script_message_reply_unref(void* reply) {
  static void (*real)(void*);
  if (!real) real = (void (*)(void*))dlsym(RTLD_NEXT, "webkit_script_message_reply_unref");
  const char* log = getenv("LARKO_REPLY_PROBE_LOG");
  if (log && syscall(SYS_gettid) != getpid()) {
    FILE* f = fopen(log, "a");
    if (f) {
      fprintf(f, "released off the UI thread (thread %ld)\n", (long)syscall(SYS_gettid));
      fclose(f);
    }
  }
  if (real) real(reply);
}
