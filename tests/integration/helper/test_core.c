/* A core library for the helper daemon's tests. Loading it leaves a marker file
 * "<its own path>.loaded"; TunnelInit appends its five values to "<its own path>.init". Built
 * with TVX_TEST_CORE_WITHOUT_PROPERTY it lacks the TunnelProperty entry. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const char* TunnelVersion(void);

/* The path this library was loaded from, through a descriptor path if need be. */
static int ownPath(char* out, size_t size) {
  Dl_info info;
  if (!dladdr((void*)&TunnelVersion, &info) || info.dli_fname == NULL) return 0;
  if (strncmp(info.dli_fname, "/proc/self/fd/", 14) == 0) {
    ssize_t n = readlink(info.dli_fname, out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return 1;
  }
  snprintf(out, size, "%s", info.dli_fname);
  return 1;
}

static void append(const char* suffix, const char* line) {
  char path[PATH_MAX];
  char file[PATH_MAX + 16];
  if (!ownPath(path, sizeof path)) return;
  snprintf(file, sizeof file, "%s%s", path, suffix);
  FILE* out = fopen(file, "a");
  if (out == NULL) return;
  fputs(line, out);
  fclose(out);
}

__attribute__((constructor)) static void loaded(void) {
  append(".loaded", "loaded\n");
}

void TunnelInit(const char* app, const char* name, const char* brand, const char* model,
                const char* osVersion) {
  char line[2048];
  snprintf(line, sizeof line, "%s|%s|%s|%s|%s\n", app, name, brand, model, osVersion);
  append(".init", line);
}

#ifndef TVX_TEST_CORE_WITHOUT_PROPERTY
const char* TunnelProperty(const char* name) {
  (void)name;
  return "";
}
#endif

const char* TunnelVersion(void) {
  return "test-core 1.0";
}
