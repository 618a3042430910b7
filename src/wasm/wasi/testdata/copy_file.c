// What a task does with its folders, through libc: copies /input/in.txt to /output/out.txt in
// capitals, then tries to read outside them. Prints "copied <bytes>" and, per attempt,
// "<path> <errno name>".
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static const char* errno_name(int e) {
  switch (e) {
    case 0:
      return "ok";
    case ENOENT:
      return "ENOENT";
    case ENOTCAPABLE:
      return "ENOTCAPABLE";
    case EINVAL:
      return "EINVAL";
    default:
      return strerror(e);
  }
}

int main(int argc, char** argv) {
  FILE* in = fopen("/input/in.txt", "rb");
  FILE* out = fopen("/output/out.txt", "wb");
  if (in == NULL || out == NULL) {
    printf("cannot open: %s\n", strerror(errno));
    return 1;
  }
  size_t total = 0;
  int c;
  while ((c = fgetc(in)) != EOF) {
    fputc(toupper(c), out);
    ++total;
  }
  fclose(in);
  if (fclose(out) != 0) return 1;
  printf("copied %zu\n", total);
  for (int i = 1; i < argc; ++i) {
    errno = 0;
    FILE* f = fopen(argv[i], "rb");
    printf("%s %s\n", argv[i], errno_name(f != NULL ? 0 : errno));
    if (f != NULL) fclose(f);
  }
  return 0;
}
