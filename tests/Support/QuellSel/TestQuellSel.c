/* A developer-directory selection library for tests: it answers from the
   file that QB_TEST_QUELLSEL_ANSWERS names, read at every call, whose lines
   are "dir=<path>", "tool=<bundle identifier>" (any number) and
   "version=<text>". A missing file answers nothing. */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Finds the first line "key=value", with value equal to wanted unless that is null, and copies the
   value to out unless that is null. */
static bool findLine(const char* key, const char* wanted, char* out, size_t size) {
  const char* file = getenv("QB_TEST_QUELLSEL_ANSWERS");
  FILE* answers = file ? fopen(file, "r") : NULL;
  if (!answers) return false;
  char line[2048];
  bool found = false;
  const size_t keyLength = strlen(key);
  while (!found && fgets(line, sizeof line, answers)) {
    /* strcspn gives the full length when there is no newline, so an unterminated last line works
       too. */
    line[strcspn(line, "\n")] = '\0';
    /* The "=" test keeps the key "dir" from matching "dirs=/x". */
    if (strncmp(line, key, keyLength) != 0 || line[keyLength] != '=') continue;
    const char* value = line + keyLength + 1;
    if (wanted && strcmp(value, wanted) != 0) continue;
    /* A value too long for out is cut short and still counts as found. */
    if (out) snprintf(out, size, "%s", value);
    found = true;
  }
  fclose(answers);
  return found;
}

__attribute__((visibility("default"))) bool quellsel_get_developer_dir_path(char* buffer, size_t size, bool* flag1, bool* flag2, bool* flag3) {
  if (flag1) *flag1 = false;
  if (flag2) *flag2 = false;
  if (flag3) *flag3 = false;
  return findLine("dir", NULL, buffer, size);
}

/* "/Dev" matches "/Dev/Tools" but neither "/Developer" nor "/Dev" itself; given as "/Dev/", it no
   longer matches "/Dev/Tools". */
__attribute__((visibility("default"))) bool quellsel_developer_dir_matches_path(const char* developerDirectory, const char* bundlePath) {
  const size_t length = strlen(developerDirectory);
  return strncmp(developerDirectory, bundlePath, length) == 0 && bundlePath[length] == '/';
}

__attribute__((visibility("default"))) bool quellsel_bundle_is_developer_tool(const char* bundleIdentifier) {
  return findLine("tool", bundleIdentifier, NULL, 0);
}

__attribute__((visibility("default"))) const char* quellsel_get_version(void) {
  /* Static, so the returned pointer stays valid, though the next call can overwrite the text. */
  static char version[256];
  return findLine("version", NULL, version, sizeof version) ? version : NULL;
}
