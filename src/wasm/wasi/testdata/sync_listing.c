// Opens files in /output (fd 4) with each sync mode, and lists the folder from the start twice
// with a file made in between. One line per step, "<name> <wasi errno> [fdflags]" and
// "<name> <entries> [late]".
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

#define OUT 4

static void open_with(const char* step, const char* name, __wasi_fdflags_t flags) {
  __wasi_fd_t fd = 0;
  int e = __wasi_path_open(OUT, 0, name, __WASI_OFLAGS_CREAT,
                           __WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_WRITE, 0, flags, &fd);
  __wasi_fdstat_t st = {0};
  if (e == 0) e = __wasi_fd_fdstat_get(fd, &st);
  printf("%s %d %u\n", step, e, (unsigned)st.fs_flags);
  if (e == 0) e = __wasi_fd_close(fd);
}

// Lists the folder from cookie 0 in one call: how many entries, and whether "late" is one.
static void list(const char* step) {
  static uint8_t buf[8192];
  __wasi_size_t used = 0;
  int e = __wasi_fd_readdir(OUT, buf, sizeof buf, 0, &used);
  int entries = 0, late = 0;
  for (size_t at = 0; e == 0 && at + sizeof(__wasi_dirent_t) <= used;) {
    __wasi_dirent_t d;
    memcpy(&d, buf + at, sizeof d);
    at += sizeof d;
    if (d.d_namlen == 4 && at + 4 <= used && memcmp(buf + at, "late", 4) == 0) late = 1;
    at += d.d_namlen;
    ++entries;
  }
  printf("%s %d %d%s\n", step, e, entries, late ? " late" : "");
}

int main(void) {
  open_with("open_sync", "s", __WASI_FDFLAGS_SYNC);
  open_with("open_dsync", "d", __WASI_FDFLAGS_DSYNC);
  open_with("open_rsync", "r", __WASI_FDFLAGS_RSYNC);
  open_with("open_append_sync", "a", __WASI_FDFLAGS_APPEND | __WASI_FDFLAGS_SYNC);
  list("list_first");
  __wasi_fd_t fd = 0;
  printf("create_late %d\n", __wasi_path_open(OUT, 0, "late", __WASI_OFLAGS_CREAT, 0, 0, 0, &fd));
  list("list_again");
  return 0;
}
