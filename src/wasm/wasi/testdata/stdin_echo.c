// Copies stdin to stdout line by line, flushing each line, then prints "eof".
#include <stdio.h>

int main(void) {
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    fputs(line, stdout);
    fflush(stdout);
  }
  puts("eof");
  return 0;
}
