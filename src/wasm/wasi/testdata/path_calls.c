// Runs the path calls named on its command line on fd 3 (a writable preopen) and prints what
// each answered, so a test can try many names through every call:
//   path_calls.wasm CALL PATH [CALL PATH...]   one line per pair: "<call> <path> <wasi errno>"
// Calls: open (read, following links), open_write, open_dir (a folder, read), open_dir_write,
// create (a new file, exclusive), stat (following), lstat, times (both to now, not following),
// readlink, mkdir, rmdir, unlink, rename_from (PATH to "moved"), rename_to ("f" to PATH),
// link_to ("f" as PATH), symlink (a link at PATH to "f").
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

#define DIR 3
#define FOLLOW __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW
#define READ (__WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_SEEK)
#define WRITE __WASI_RIGHTS_FD_WRITE

static int open_with(const char* path, int oflags, __wasi_rights_t rights) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(DIR, FOLLOW, path, oflags, rights, 0, 0, &fd);
  if (e == 0) (void)__wasi_fd_close(fd);
  return e;
}

static int call(const char* what, const char* path) {
  __wasi_filestat_t st;
  char link[64];
  __wasi_size_t n;
  if (strcmp(what, "open") == 0) return open_with(path, 0, READ);
  if (strcmp(what, "open_write") == 0) return open_with(path, 0, READ | WRITE);
  if (strcmp(what, "open_dir") == 0) return open_with(path, __WASI_OFLAGS_DIRECTORY, READ);
  if (strcmp(what, "open_dir_write") == 0) return open_with(path, __WASI_OFLAGS_DIRECTORY, WRITE);
  if (strcmp(what, "times") == 0) {
    return __wasi_path_filestat_set_times(DIR, 0, path, 0, 0,
                                          __WASI_FSTFLAGS_ATIM_NOW | __WASI_FSTFLAGS_MTIM_NOW);
  }
  if (strcmp(what, "readlink") == 0) {
    return __wasi_path_readlink(DIR, path, (uint8_t*)link, sizeof link, &n);
  }
  if (strcmp(what, "create") == 0) {
    return open_with(path, __WASI_OFLAGS_CREAT | __WASI_OFLAGS_EXCL, __WASI_RIGHTS_FD_WRITE);
  }
  if (strcmp(what, "stat") == 0) return __wasi_path_filestat_get(DIR, FOLLOW, path, &st);
  if (strcmp(what, "lstat") == 0) return __wasi_path_filestat_get(DIR, 0, path, &st);
  if (strcmp(what, "mkdir") == 0) return __wasi_path_create_directory(DIR, path);
  if (strcmp(what, "rmdir") == 0) return __wasi_path_remove_directory(DIR, path);
  if (strcmp(what, "unlink") == 0) return __wasi_path_unlink_file(DIR, path);
  if (strcmp(what, "rename_from") == 0) return __wasi_path_rename(DIR, path, DIR, "moved");
  if (strcmp(what, "rename_to") == 0) return __wasi_path_rename(DIR, "f", DIR, path);
  if (strcmp(what, "link_to") == 0) return __wasi_path_link(DIR, 0, "f", DIR, path);
  if (strcmp(what, "symlink") == 0) return __wasi_path_symlink("f", DIR, path);
  return -1;
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2)
    printf("%s %s %d\n", argv[i], argv[i + 1], call(argv[i], argv[i + 1]));
  return 0;
}
