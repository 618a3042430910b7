// Tries to leave a symlink behind in /output (fd 4) that leads out of it once moved or looked
// at from the host: one line per attempt, "<name> <wasi errno>". The host planted "d1/d2/p" ->
// "../../x" (inside where it lies) and "abs" -> an absolute path before the run.
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

#define OUT 4
#define READ (__WASI_RIGHTS_FD_READ | __WASI_RIGHTS_FD_SEEK)

static void report(const char* name, int e) { printf("%s %d\n", name, e); }

static int read_through(const char* path, char* seen, size_t len) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(OUT, __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW, path, 0, READ, READ, 0, &fd);
  if (e != 0) return e;
  __wasi_iovec_t iov = {(uint8_t*)seen, len - 1};
  __wasi_size_t n = 0;
  e = __wasi_fd_read(fd, &iov, 1, &n);
  seen[n] = 0;
  (void)__wasi_fd_close(fd);
  return e;
}

int main(void) {
  // Sixteen folders deep, a link climbing sixteen levels stays inside where it is made; moved
  // to the top it would name a host file.
  char deep[128] = "";
  char climb[128] = "";
  for (int i = 0; i < 16; ++i) {
    strcat(deep, i == 0 ? "k" : "/k");
    (void)__wasi_path_create_directory(OUT, deep);
    strcat(climb, "../");
  }
  strcat(climb, "etc/hostname");
  char link[160];
  snprintf(link, sizeof link, "%s/ln", deep);
  report("deep_link", __wasi_path_symlink(climb, OUT, link));
  report("deep_link_renamed", __wasi_path_rename(OUT, link, OUT, "out.txt"));
  // Through a link to ".", "dot/.." climbs above the link's folder while it reads as level.
  report("dot", __wasi_path_symlink(".", OUT, "dot"));
  report("dot_then_up", __wasi_path_symlink("dot/../etc/hostname", OUT, "via_dot"));
  report("dot_chain", __wasi_path_symlink("../../../etc/hostname", OUT, "dot/dot/dot/chain"));
  (void)__wasi_path_create_directory(OUT, "d");
  report("up_one", __wasi_path_symlink("../x", OUT, "d/up"));
  // A host-planted link moved or linked to another level, alone or inside its folder.
  report("planted_hard_link", __wasi_path_link(OUT, 0, "d1/d2/p", OUT, "hard"));
  report("planted_rename", __wasi_path_rename(OUT, "d1/d2/p", OUT, "moved"));
  report("planted_folder_rename", __wasi_path_rename(OUT, "d1/d2", OUT, "d2"));
  report("planted_abs_rename", __wasi_path_rename(OUT, "abs", OUT, "d1/abs"));
  report("planted_folder_same_level", __wasi_path_rename(OUT, "d1/d2", OUT, "d1/d3"));
  // Links that lead inside keep working, moved and linked anywhere.
  (void)__wasi_path_create_directory(OUT, "d/e");
  __wasi_fd_t fd;
  if (__wasi_path_open(OUT, 0, "d/e/f.txt", __WASI_OFLAGS_CREAT, __WASI_RIGHTS_FD_WRITE, 0, 0,
                       &fd) == 0) {
    __wasi_ciovec_t iov = {(const uint8_t*)"inside", 6};
    __wasi_size_t n;
    (void)__wasi_fd_write(fd, &iov, 1, &n);
    (void)__wasi_fd_close(fd);
  }
  report("inside_link", __wasi_path_symlink("./e/./f.txt", OUT, "d/ln"));
  report("inside_hard_link", __wasi_path_link(OUT, 0, "d/ln", OUT, "d/ln2"));
  report("inside_rename_folder", __wasi_path_rename(OUT, "d", OUT, "dot/d1/moved_d"));
  char seen[16];
  int e = read_through("d1/moved_d/ln2", seen, sizeof seen);
  printf("inside_read %d %s\n", e, e == 0 ? seen : "-");
  return 0;
}
