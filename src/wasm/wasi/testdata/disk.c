// Grows, shrinks and deletes files in /output (fd 4) under a disk budget of 1000 bytes:
// one line per step, "<name> <wasi errno> [bytes moved]".
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

#define OUT 4
#define RW                                                                  \
  (__WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_WRITE | __WASI_RIGHTS_FD_SEEK | \
   __WASI_RIGHTS_FD_FILESTAT_SET_SIZE | __WASI_RIGHTS_FD_ALLOCATE)

static uint8_t data[2000];

static __wasi_fd_t open_file(const char* name, int oflags) {
  __wasi_fd_t fd = 0;
  int e = __wasi_path_open(OUT, 0, name, oflags, RW, 0, 0, &fd);
  if (e != 0) printf("open %s %d\n", name, e);
  return fd;
}

static void put(const char* name, __wasi_fd_t fd, size_t len) {
  __wasi_ciovec_t iov = {data, len};
  __wasi_size_t n = 0;
  int e = __wasi_fd_write(fd, &iov, 1, &n);
  printf("%s %d %u\n", name, e, (unsigned)n);
}

static void put_at(const char* name, __wasi_fd_t fd, size_t len, __wasi_filesize_t at) {
  __wasi_ciovec_t iov = {data, len};
  __wasi_size_t n = 0;
  int e = __wasi_fd_pwrite(fd, &iov, 1, at, &n);
  printf("%s %d %u\n", name, e, (unsigned)n);
}

static void step(const char* name, int e) { printf("%s %d\n", name, e); }

int main(void) {
  memset(data, 'x', sizeof data);
  __wasi_fd_t a = open_file("a", __WASI_OFLAGS_CREAT);
  put("write_600", a, 600);
  put("write_past_quota", a, 600);  // 400 fit
  put("write_when_full", a, 1);
  step("truncate_to_100", __wasi_fd_filestat_set_size(a, 100));
  put_at("pwrite_900_at_100", a, 1000, 100);  // 900 fit
  put_at("pwrite_when_full", a, 1, 1000);
  put_at("pwrite_inside", a, 500, 0);  // overwrites: no growth
  step("grow_by_set_size", __wasi_fd_filestat_set_size(a, 1001));
  step("grow_by_allocate", __wasi_fd_allocate(a, 0, 1001));
  step("allocate_inside", __wasi_fd_allocate(a, 0, 1000));
  __wasi_fd_t b = open_file("b", __WASI_OFLAGS_CREAT);
  put("write_new_file_when_full", b, 1);
  step("unlink_open_file", __wasi_path_unlink_file(OUT, "a"));
  put("write_after_unlink_open", b, 1);  // the data stays on disk while "a" is open
  step("close", __wasi_fd_close(a));
  step("link_b", __wasi_path_link(OUT, 0, "b", OUT, "b2"));
  __wasi_fd_t c = open_file("c", __WASI_OFLAGS_CREAT);
  put_at("hole_past_quota", c, 1, 1000);  // the hole counts
  put("write_c_500", c, 500);
  step("close_c", __wasi_fd_close(c));
  step("close_b", __wasi_fd_close(b));
  __wasi_fd_t t = open_file("c", __WASI_OFLAGS_TRUNC);  // gives 500 back
  put("write_after_trunc_open", t, 1000);
  step("close_t", __wasi_fd_close(t));
  step("rename_over_c", __wasi_path_rename(OUT, "b", OUT, "c"));  // "c" was 1000 bytes
  __wasi_fd_t d = open_file("d", __WASI_OFLAGS_CREAT);
  put("write_after_rename", d, 1000);
  // "d" is replaced while still open: its bytes come back when it is closed.
  __wasi_fd_t e = open_file("e", __WASI_OFLAGS_CREAT);
  step("rename_over_open", __wasi_path_rename(OUT, "e", OUT, "d"));
  put("write_while_replaced_open", e, 1);
  step("close_replaced", __wasi_fd_close(d));
  put("write_after_close_replaced", e, 1000);
  return 0;
}
