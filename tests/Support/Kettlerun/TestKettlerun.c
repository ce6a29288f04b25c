/* A Java-runtime loader library for tests. QKIsRuntimeInstalled answers
   whether QB_TEST_KETTLERUN_INSTALLED is "1"; QKRequestRuntimeInstall (left
   out when built with TEST_KETTLERUN_PARTIAL) appends a line to the file
   QB_TEST_KETTLERUN_REQUESTS names. */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) bool QKIsRuntimeInstalled(void) {
  const char* installed = getenv("QB_TEST_KETTLERUN_INSTALLED");
  return installed && strcmp(installed, "1") == 0;
}

#ifndef TEST_KETTLERUN_PARTIAL
__attribute__((visibility("default"))) void QKRequestRuntimeInstall(const void* request) {
  const char* file = getenv("QB_TEST_KETTLERUN_REQUESTS");
  FILE* out = file ? fopen(file, "a") : NULL;
  if (!out) return;
  fprintf(out, "request %s\n", request ? "with details" : "without details");
  fclose(out);
}
#endif
