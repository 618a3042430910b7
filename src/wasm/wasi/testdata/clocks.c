// Checks the clocks, sleeping and randomness as a program sees them, printing one line per
// failed check and "ok" at the end when all held.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long ns(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return -1;
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(void) {
  int bad = 0;
  const long long wall = ns(CLOCK_REALTIME);
  if (wall < 1577836800LL * 1000000000LL) {  // before 2020: not Unix time
    printf("realtime %lld\n", wall);
    bad = 1;
  }
  const long long start = ns(CLOCK_MONOTONIC);
  struct timespec nap = {0, 30 * 1000 * 1000};
  nanosleep(&nap, NULL);
  const long long slept = ns(CLOCK_MONOTONIC) - start;
  if (start < 0 || slept < 30 * 1000 * 1000) {
    printf("slept %lld ns of 30000000\n", slept);
    bad = 1;
  }
  struct timespec res;
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0 || res.tv_sec != 0 || res.tv_nsec <= 0) {
    printf("monotonic resolution unusable\n");
    bad = 1;
  }
  if (ns(CLOCK_PROCESS_CPUTIME_ID) < 0 || ns(CLOCK_THREAD_CPUTIME_ID) < 0) {
    printf("no CPU time clocks\n");
    bad = 1;
  }
  unsigned char a[32], b[32], zero[32] = {0};
  if (getentropy(a, sizeof a) != 0 || getentropy(b, sizeof b) != 0 || memcmp(a, b, 32) == 0 ||
      memcmp(a, zero, 32) == 0) {
    printf("random bytes repeat or are missing\n");
    bad = 1;
  }
  if (!bad) puts("ok");
  return bad;
}
