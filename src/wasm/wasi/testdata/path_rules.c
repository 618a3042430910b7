// How each path call reads a name ending in '/', and opening folders for writing, next to what
// Linux answers. fd 3 is "/input" (read-only), fd 4 "/output" holding "file", "dir", and the
// symlinks "ldir" -> "dir", "lfile" -> "file", "ldang" -> "nowhere", made here first.
// One line per case: "<name> <wasi errno>".
#include <stdio.h>
#include <string.h>
#include <wasi/api.h>

#define IN 3
#define OUT 4
#define FOLLOW __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW
#define READ __WASI_RIGHTS_FD_READ
#define WRITE __WASI_RIGHTS_FD_WRITE
#define BOTH_TIMES (__WASI_FSTFLAGS_ATIM_NOW | __WASI_FSTFLAGS_MTIM_NOW)

static void report(const char* name, int e) { printf("%s %d\n", name, e); }

// Opens and at once closes what it opened, so a case reports only the errno and no descriptor
// outlives it; inherited rights and fd flags are always zero.
static int open_at(int dir, int lookup, const char* path, int oflags, __wasi_rights_t rights) {
  __wasi_fd_t fd;
  int e = __wasi_path_open(dir, lookup, path, oflags, rights, 0, 0, &fd);
  if (e == 0) (void)__wasi_fd_close(fd);
  return e;
}

// Folds two answers into one number: a failure prints as the errno negated, a success as the file
// type, so a case that wrongly succeeds never reads as an errno.
static int stat_type(const char* path, int lookup) {
  __wasi_filestat_t st;
  int e = __wasi_path_filestat_get(OUT, lookup, path, &st);
  return e != 0 ? -e : st.filetype;
}

// The link text lands in a scratch buffer and is dropped; only the errno the call answered is
// reported.
static int readlink_at(const char* path) {
  char buf[64];
  __wasi_size_t n;
  return __wasi_path_readlink(OUT, path, (uint8_t*)buf, sizeof buf, &n);
}

int main(void) {
  __wasi_fd_t fd;
  // All setup must succeed before any case runs, since every case below names these entries; a
  // failure ends the run with 1 and prints nothing.
  if (__wasi_path_open(OUT, 0, "file", __WASI_OFLAGS_CREAT, READ, 0, 0, &fd) != 0) return 1;
  (void)__wasi_fd_close(fd);
  // The folder is made before its link, and "nowhere" is never made, so "ldang" stays dangling for
  // every case.
  if (__wasi_path_create_directory(OUT, "dir") != 0 ||
      __wasi_path_symlink("dir", OUT, "ldir") != 0 ||
      __wasi_path_symlink("file", OUT, "lfile") != 0 ||
      __wasi_path_symlink("nowhere", OUT, "ldang") != 0) {
    return 1;
  }
  // New names: a link can never be made at "name/".
  report("symlink_slash_missing", __wasi_path_symlink("source", OUT, "target/"));
  report("symlink_slash_dir", __wasi_path_symlink("source", OUT, "dir/"));
  report("symlink_slash_file", __wasi_path_symlink("source", OUT, "file/"));
  report("symlink_slash_dangling", __wasi_path_symlink("source", OUT, "ldang/"));
  report("link_slash_missing", __wasi_path_link(OUT, 0, "file", OUT, "link/"));
  report("link_slash_file", __wasi_path_link(OUT, 0, "file", OUT, "lfile/"));
  // "x" is the target of several cases, so one that succeeded would leave it behind for the ones
  // after it.
  report("link_source_slash_file", __wasi_path_link(OUT, 0, "file/", OUT, "x"));
  report("link_source_slash_dir_link", __wasi_path_link(OUT, 0, "ldir/", OUT, "x"));
  report("rename_file_to_slash", __wasi_path_rename(OUT, "file", OUT, "missing/"));
  report("rename_file_slash", __wasi_path_rename(OUT, "file/", OUT, "missing"));
  report("rename_missing_slash", __wasi_path_rename(OUT, "missing/", OUT, "x"));
  report("rename_link_slash", __wasi_path_rename(OUT, "ldir/", OUT, "x"));
  report("rename_dir_onto_file_slash", __wasi_path_rename(OUT, "dir", OUT, "file/"));
  report("rename_dir_onto_link_slash", __wasi_path_rename(OUT, "dir", OUT, "ldang/"));
  // If this rename works, "dir" lives on as "dir2" until the next case puts it back, which every
  // later case naming "dir" or "ldir" relies on.
  report("rename_dir_slashes", __wasi_path_rename(OUT, "dir/", OUT, "dir2/"));
  report("rename_dir_back", __wasi_path_rename(OUT, "dir2", OUT, "dir/"));
  report("mkdir_slash", __wasi_path_create_directory(OUT, "newdir/"));
  report("mkdir_slash_dangling", __wasi_path_create_directory(OUT, "ldang/"));
  report("open_create_slash", open_at(OUT, 0, "newfile/", __WASI_OFLAGS_CREAT, READ | WRITE));
  // Existing names: "name/" must be a folder, reached through a final symlink.
  report("set_times_slash_file", __wasi_path_filestat_set_times(OUT, 0, "file/", 0, 0, BOTH_TIMES));
  report("set_times_slash_missing",
         __wasi_path_filestat_set_times(OUT, 0, "missing/", 0, 0, BOTH_TIMES));
  report("set_times_slash_dir_link",
         __wasi_path_filestat_set_times(OUT, 0, "ldir/", 0, 0, BOTH_TIMES));
  report("set_times_slash_file_link",
         __wasi_path_filestat_set_times(OUT, FOLLOW, "lfile/", 0, 0, BOTH_TIMES));
  report("stat_slash_dir_link", stat_type("ldir/", 0));  // 3: the folder
  report("stat_slash_file_link", stat_type("lfile/", 0));
  // The dangling link is looked up with FOLLOW, so following it has nowhere to land.
  report("stat_slash_dangling", stat_type("ldang/", FOLLOW));
  report("readlink_slash_dir_link", readlink_at("ldir/"));
  report("readlink_slash_file_link", readlink_at("lfile/"));
  report("readlink_slash_dangling", readlink_at("ldang/"));
  report("readlink_slash_file", readlink_at("file/"));
  // The same link without its slash, as a baseline for the "ldir/" case above.
  report("readlink_dir_link", readlink_at("ldir"));
  report("open_slash_file", open_at(OUT, 0, "file/", 0, READ));
  report("open_slash_dir_link_nofollow", open_at(OUT, 0, "ldir/", __WASI_OFLAGS_DIRECTORY, READ));
  // These four change the tree only if they succeed; a removed entry would change what the folder
  // cases after them see.
  report("unlink_slash_dir_link", __wasi_path_unlink_file(OUT, "ldir/"));
  report("unlink_slash_file", __wasi_path_unlink_file(OUT, "file/"));
  report("rmdir_slash_dir_link", __wasi_path_remove_directory(OUT, "ldir/"));
  report("rmdir_slash_file", __wasi_path_remove_directory(OUT, "file/"));
  // Folders opened for writing.
  report("open_dir_write_directory", open_at(OUT, 0, "dir", __WASI_OFLAGS_DIRECTORY, READ | WRITE));
  report("open_dot_write_directory", open_at(OUT, 0, ".", __WASI_OFLAGS_DIRECTORY, WRITE));
  report("open_dir_write", open_at(OUT, 0, "dir", 0, READ | WRITE));
  // Calls path_open directly because open_at always passes zero fd flags and this case needs
  // APPEND.
  report("open_dir_append", __wasi_path_open(OUT, 0, "dir", __WASI_OFLAGS_DIRECTORY, READ, 0,
                                             __WASI_FDFLAGS_APPEND, &fd));
  report("open_dir_read_directory", open_at(OUT, 0, "dir", __WASI_OFLAGS_DIRECTORY, READ));
  // No rights at all, to see whether a folder opens with nothing asked.
  report("open_dir_no_rights", open_at(OUT, 0, "dir", __WASI_OFLAGS_DIRECTORY, 0));
  report("open_file_write_directory",
         open_at(OUT, 0, "file", __WASI_OFLAGS_DIRECTORY, READ | WRITE));
  // Rights come before names on the read-only tree.
  report("input_symlink_slash", __wasi_path_symlink("in.txt", IN, "x/"));
  // Only the source lies on the read-only tree; the new name is under /output.
  report("input_link_slash", __wasi_path_link(IN, 0, "in.txt", OUT, "y/"));
  report("input_rename_slash", __wasi_path_rename(IN, "dir/", IN, "z/"));
  report("input_set_times_slash", __wasi_path_filestat_set_times(IN, 0, "dir/", 0, 0, BOTH_TIMES));
  // No slash here: only write rights are asked of a read-only folder.
  report("input_open_dir_write", open_at(IN, 0, "dir", __WASI_OFLAGS_DIRECTORY, WRITE));
  return 0;
}
