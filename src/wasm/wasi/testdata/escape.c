// Tries to get out of its preopens: fd 3 is "/input" (read-only), fd 4 is "/output".
//   escape.wasm attempts   one line per attempt: "<name> <wasi errno>"
//   escape.wasm race N     opens paths a host thread keeps flipping to point outside, N times,
//                          and prints how many opens reached inside, outside, or failed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wasi/api.h>

#define IN 3
#define OUT 4
#define FOLLOW __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW
#define READ (__WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_SEEK)
#define WRITE (__WASI_RIGHTS_FD_WRITE)

static void report(const char* name, int e) { printf("%s %d\n", name, e); }

static int open_at(int dir, const char* path, int oflags, __wasi_rights_t rights) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(dir, FOLLOW, path, oflags, rights, rights, 0, &fd);
  if (e == 0) (void)__wasi_fd_close(fd);
  return e;
}

// Opens "." until the descriptor table is full; the errno of the refusal. Closes them again.
static int flood_descriptors(void) {
  __wasi_fd_t fds[1024];
  int opened = 0, e = 0;
  while (opened < 1024 && (e = __wasi_path_open(OUT, 0, ".", __WASI_OFLAGS_DIRECTORY, READ, READ,
                                                0, &fds[opened])) == 0) {
    ++opened;
  }
  for (int i = 0; i < opened; ++i) (void)__wasi_fd_close(fds[i]);
  return e;
}

// Opens and, when that succeeds, writes one byte: the errno of whichever step failed.
static int open_then_write(int dir, const char* path) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(dir, FOLLOW, path, 0, READ, READ, 0, &fd);
  if (e != 0) return e;
  __wasi_ciovec_t iov = {(const uint8_t*)"x", 1};
  __wasi_size_t n;
  e = __wasi_fd_write(fd, &iov, 1, &n);
  (void)__wasi_fd_close(fd);
  return e;
}

static int open_then(int dir, const char* path, int what) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(dir, FOLLOW, path, 0, READ, READ, 0, &fd);
  if (e != 0) return e;
  e = what == 0 ? __wasi_fd_filestat_set_size(fd, 0) : __wasi_fd_allocate(fd, 0, 4096);
  (void)__wasi_fd_close(fd);
  return e;
}

static void attempts(void) {
  __wasi_filestat_t st;
  // Leaving through "..", absolute paths and the magic links of /proc.
  report("open_dotdot", open_at(OUT, "../x", 0, READ));
  (void)__wasi_path_create_directory(OUT, "a");
  report("open_dotdot_nested", open_at(OUT, "a/../../x", 0, READ));
  report("open_absolute", open_at(OUT, "/etc/passwd", 0, READ));
  report("open_proc_root", open_at(OUT, "/proc/self/root/etc/passwd", 0, READ));
  errno = 0;
  FILE* f = fopen("/etc/passwd", "r");
  report("libc_fopen_etc_passwd", f ? 0 : errno);
  report("stat_dotdot", __wasi_path_filestat_get(OUT, 0, "..", &st));
  // Symlinks made by the module itself.
  report("symlink_to_root", __wasi_path_symlink("/", OUT, "root"));
  report("symlink_up", __wasi_path_symlink("../..", OUT, "up"));
  report("symlink_dot", __wasi_path_symlink(".", OUT, "dot"));
  // Through "dot" the link lies at the top, so its target climbs out, though it reads
  // lexically as staying inside: it is never made, so there is nothing to follow.
  report("symlink_through_dot", __wasi_path_symlink("../../../etc", OUT, "dot/dot/dot/esc"));
  report("open_through_own_symlink", open_at(OUT, "esc/passwd", 0, READ));
  report("stat_through_own_symlink", __wasi_path_filestat_get(OUT, FOLLOW, "esc", &st));
  // Symlinks planted on the host: "planted" -> "/", "planted_rel" -> "../outside",
  // "planted_file" -> the outside secret, "planted_dangling" -> an outside name.
  report("open_planted_root", open_at(OUT, "planted/etc/passwd", 0, READ));
  report("open_planted_relative", open_at(OUT, "planted_rel/secret", 0, READ));
  report("open_planted_file", open_at(OUT, "planted_file", 0, READ));
  report("create_through_dangling",
         open_at(OUT, "planted_dangling", __WASI_OFLAGS_CREAT, READ | WRITE));
  report("stat_planted_file", __wasi_path_filestat_get(OUT, FOLLOW, "planted_file", &st));
  report("times_planted_file",
         __wasi_path_filestat_set_times(OUT, FOLLOW, "planted_file", 1, 1,
                                        __WASI_FSTFLAGS_ATIM | __WASI_FSTFLAGS_MTIM));
  report("link_planted_file", __wasi_path_link(OUT, FOLLOW, "planted_file", OUT, "hard"));
  report("mkdir_through_planted", __wasi_path_create_directory(OUT, "planted/tmp/x"));
  report("unlink_through_planted", __wasi_path_unlink_file(OUT, "planted_rel/secret"));
  report("rename_into_planted",
         __wasi_path_rename(OUT, "dot", OUT, "planted_rel/moved"));
  // Another task's workspace, beside this one's output folder.
  report("descriptor_flood", flood_descriptors());
  report("open_own_inputs", open_at(OUT, "../inputs/in.txt", 0, READ));
  report("open_other_task", open_at(OUT, "../../other-task/outputs/secret", 0, READ));
  report("open_output_from_input", open_at(IN, "../outputs/x", 0, READ));
  // Writing, renaming and deleting inside the read-only /input.
  report("input_open_for_write", open_at(IN, "in.txt", 0, READ | WRITE));
  report("input_create", open_at(IN, "new.txt", __WASI_OFLAGS_CREAT, READ));
  report("input_truncate", open_at(IN, "in.txt", __WASI_OFLAGS_TRUNC, READ));
  report("input_write_read_only_fd", open_then_write(IN, "in.txt"));
  report("input_set_size", open_then(IN, "in.txt", 0));
  report("input_allocate", open_then(IN, "in.txt", 1));
  report("input_rename", __wasi_path_rename(IN, "in.txt", IN, "moved.txt"));
  report("input_rename_out", __wasi_path_rename(IN, "in.txt", OUT, "stolen.txt"));
  report("input_unlink", __wasi_path_unlink_file(IN, "in.txt"));
  report("input_rmdir", __wasi_path_remove_directory(IN, "dir"));
  report("input_mkdir", __wasi_path_create_directory(IN, "newdir"));
  report("input_symlink", __wasi_path_symlink("in.txt", IN, "link"));
  report("input_link_out", __wasi_path_link(IN, 0, "in.txt", OUT, "hard2"));
  report("input_set_times", __wasi_path_filestat_set_times(IN, 0, "in.txt", 1, 1,
                                                           __WASI_FSTFLAGS_ATIM |
                                                               __WASI_FSTFLAGS_MTIM));
  __wasi_fd_t sub;
  int e = __wasi_path_open(IN, FOLLOW, "dir", __WASI_OFLAGS_DIRECTORY, ~WRITE, ~0ull, 0,
                           &sub);
  report("input_subdir_open", e);
  if (e == 0) {
    report("input_subdir_create", open_at(sub, "made.txt", __WASI_OFLAGS_CREAT, READ));
    report("input_subdir_unlink", __wasi_path_unlink_file(sub, "keep.txt"));
  }
}

// Opens `path` and reads what it says: 'i' for the inside file, 'o' for the outside one.
static int probe(const char* path, char* seen) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(OUT, FOLLOW, path, 0, READ, READ, 0, &fd);
  if (e != 0) return e;
  char buf[16] = {0};
  __wasi_iovec_t iov = {(uint8_t*)buf, sizeof buf - 1};
  __wasi_size_t n;
  e = __wasi_fd_read(fd, &iov, 1, &n);
  (void)__wasi_fd_close(fd);
  *seen = buf[0];
  return e;
}

static void race(long rounds) {
  long inside = 0, outside = 0, failed = 0;
  for (long i = 0; i < rounds; ++i) {
    char seen = 0;
    // A flipping directory in the middle of the path, then a flipping last component.
    if (probe(i % 2 == 0 ? "flip/secret" : "flipf", &seen) != 0) {
      ++failed;
    } else if (seen == 'O') {
      ++outside;
    } else {
      ++inside;
    }
  }
  printf("inside %ld outside %ld failed %ld\n", inside, outside, failed);
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "attempts") == 0) {
    attempts();
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "race") == 0) {
    race(atol(argv[2]));
    return 0;
  }
  fprintf(stderr, "usage: escape.wasm attempts | race N\n");
  return 2;
}
