// Adds and removes names in /output (fd 4) under a disk budget of three names and 100 bytes:
// folders, files and links each cost a name while they exist. One line per step,
// "<name> <wasi errno> [bytes moved]"; "mkdir_many <n>" says how many folders fitted at the end.
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

#define OUT 4
#define RW (__WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_WRITE)

static uint8_t data[200];

static void step(const char* name, int e) { printf("%s %d\n", name, e); }

static __wasi_fd_t open_file(const char* step_name, const char* name, int oflags) {
  __wasi_fd_t fd = 0;
  step(step_name, __wasi_path_open(OUT, 0, name, oflags, RW, 0, 0, &fd));
  return fd;
}

static void put(const char* name, __wasi_fd_t fd, size_t len) {
  __wasi_ciovec_t iov = {data, len};
  __wasi_size_t n = 0;
  int e = __wasi_fd_write(fd, &iov, 1, &n);
  printf("%s %d %u\n", name, e, (unsigned)n);
}

int main(void) {
  memset(data, 'x', sizeof data);
  step("mkdir_d1", __wasi_path_create_directory(OUT, "d1"));
  step("mkdir_d2", __wasi_path_create_directory(OUT, "d2"));
  step("mkdir_d3", __wasi_path_create_directory(OUT, "d3"));
  step("mkdir_d4", __wasi_path_create_directory(OUT, "d4"));        // no room for a fourth name
  step("mkdir_d1_again", __wasi_path_create_directory(OUT, "d1"));  // taken comes first
  open_file("create_excl_over_d1", "d1", __WASI_OFLAGS_CREAT | __WASI_OFLAGS_EXCL);
  step("rmdir_d3", __wasi_path_remove_directory(OUT, "d3"));
  __wasi_fd_t f = open_file("create_f", "f", __WASI_OFLAGS_CREAT);
  open_file("create_g", "g", __WASI_OFLAGS_CREAT);
  put("write_f_100", f, 100);
  put("write_f_more", f, 1);
  __wasi_fd_t again = open_file("open_f_creat_again", "f", __WASI_OFLAGS_CREAT);  // no new name
  step("close_again", __wasi_fd_close(again));
  step("close_f", __wasi_fd_close(f));
  step("link_f2_when_full", __wasi_path_link(OUT, 0, "f", OUT, "f2"));
  step("rename_d2_over_d1", __wasi_path_rename(OUT, "d2", OUT, "d1"));  // one name fewer
  step("link_f2", __wasi_path_link(OUT, 0, "f", OUT, "f2"));
  step("mkdir_d5_when_full", __wasi_path_create_directory(OUT, "d5"));
  step("unlink_f", __wasi_path_unlink_file(OUT, "f"));    // a name back; "f2" keeps the bytes
  step("unlink_f2", __wasi_path_unlink_file(OUT, "f2"));  // a name and 100 bytes back
  int made = 0;
  char name[16];
  for (; made < 100; ++made) {
    snprintf(name, sizeof name, "m%d", made);
    if (__wasi_path_create_directory(OUT, name) != 0) break;
  }
  printf("mkdir_many %d\n", made);
  step("symlink_when_full", __wasi_path_symlink("d1", OUT, "s"));
  step("rmdir_m0", __wasi_path_remove_directory(OUT, "m0"));
  step("symlink", __wasi_path_symlink("d1", OUT, "s"));
  return 0;
}
