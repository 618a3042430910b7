// A sandboxed WebAssembly task: counts the lines, words and bytes of the file named by its first
// argument in /input, and writes them to the output file ($VELLOQUIN_OUTPUT_PATH).
//
// Build: clang-14 --target=wasm32-wasi --sysroot=/usr -O2 -Wl,--strip-all -o wordcount.wasm \
//          wordcount.c
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: wordcount.wasm FILE\n");
    return 2;
  }
  char path[512];
  snprintf(path, sizeof path, "/input/%s", argv[1]);
  FILE* in = fopen(path, "r");
  if (in == NULL) {
    perror(path);
    return 1;
  }
  long lines = 0, words = 0, bytes = 0;
  int c, in_word = 0;
  while ((c = fgetc(in)) != EOF) {
    ++bytes;
    if (c == '\n') ++lines;
    if (isspace(c)) {
      in_word = 0;
    } else if (!in_word) {
      in_word = 1;
      ++words;
    }
  }
  fclose(in);
  const char* out_path = getenv("VELLOQUIN_OUTPUT_PATH");
  FILE* out = out_path ? fopen(out_path, "w") : NULL;
  if (out == NULL) {
    perror(out_path ? out_path : "VELLOQUIN_OUTPUT_PATH is not set");
    return 1;
  }
  fprintf(out, "lines %ld words %ld bytes %ld\n", lines, words, bytes);
  fclose(out);
  printf("counted %s: %ld lines, %ld words, %ld bytes\n", argv[1], lines, words, bytes);
  return 0;
}
