// Uses every file-system call once on its preopens (fd 3 "/input" read-only with in.txt,
// fd 4 "/output" empty) and prints one line per step: "<step> <errno> [what it saw]".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wasi/api.h>

// Descriptors 0 to 2 are stdio, so the two preopens sit at 3 and 4; every path call below is
// resolved against one of them.
#define IN 3
#define OUT 4
#define FOLLOW __WASI_LOOKUPFLAGS_SYMLINK_FOLLOW
// Every rights bit set; passed as both the base and the inheriting rights so that any refusal
// comes from the host's own rules.
#define ALL (~0ull & ~0ull)
// What libc asks for a folder: a folder opened for writing is refused (isdir), as on Linux.
#define DIR_RIGHTS \
  (ALL & ~(__WASI_RIGHTS_FD_WRITE | __WASI_RIGHTS_FD_ALLOCATE | __WASI_RIGHTS_FD_FILESTAT_SET_SIZE))

// Errno 0 means success; a step that should fail prints the host's nonzero code instead.
static void step(const char* name, int e) { printf("%s %d\n", name, e); }

static void put(__wasi_fd_t fd, const char* text) {
  __wasi_ciovec_t iov = {(const uint8_t*)text, strlen(text)};
  __wasi_size_t n;
  step("fd_write", __wasi_fd_write(fd, &iov, 1, &n));
}

// A single read of at most len bytes (len must stay within the 64-byte buffer); only the n bytes
// actually returned are printed.
static void get(__wasi_fd_t fd, size_t len) {
  char buf[64] = {0};
  __wasi_iovec_t iov = {(uint8_t*)buf, len};
  __wasi_size_t n = 0;
  int e = __wasi_fd_read(fd, &iov, 1, &n);
  printf("fd_read %d %.*s\n", e, (int)n, buf);
}

// When the call fails, st is left unset, so fixed placeholders (-1 and 0) keep the output line
// stable.
static void stat_path(const char* name, int flags, const char* path) {
  __wasi_filestat_t st;
  int e = __wasi_path_filestat_get(OUT, flags, path, &st);
  printf("%s %d type=%d size=%llu nlink=%llu\n", name, e, e ? -1 : st.filetype,
         e ? 0ull : (unsigned long long)st.size, e ? 0ull : (unsigned long long)st.nlink);
}

// qsort hands over pointers to the 64-byte rows of names, and each row begins with its
// NUL-terminated name, so strcmp can compare them directly.
static int by_name(const void* a, const void* b) { return strcmp(a, b); }

static void list(__wasi_fd_t dir, size_t buf_len) {
  // Reads the whole directory with a small buffer, resuming from each cut entry's cookie.
  uint8_t buf[256];
  // Cookie 0 asks for the listing from its start; each later call resumes from the d_next of the
  // last complete entry.
  __wasi_dircookie_t cookie = 0;
  char names[8][64];
  int count = 0;
  while (1) {
    __wasi_size_t used = 0;
    int e = __wasi_fd_readdir(dir, buf, buf_len, cookie, &used);
    if (e != 0) {
      step("fd_readdir", e);
      return;
    }
    size_t pos = 0;
    __wasi_dircookie_t start = cookie;
    // Each entry is a fixed dirent header followed by d_namlen name bytes with no terminator.
    while (pos + sizeof(__wasi_dirent_t) <= used) {
      __wasi_dirent_t d;
      memcpy(&d, buf + pos, sizeof d);
      // The header fits but the name was cut off; cookie still holds the previous entry's d_next,
      // so the next call starts again with this entry.
      if (pos + sizeof d + d.d_namlen > used) break;  // cut short: ask again from here
      // Entries beyond eight, or with names of 64 bytes or more, are skipped but still advance the
      // cookie.
      if (count < 8 && d.d_namlen < 64) {
        memcpy(names[count], buf + pos + sizeof d, d.d_namlen);
        names[count][d.d_namlen] = 0;
        ++count;
      }
      cookie = d.d_next;
      pos += sizeof d + d.d_namlen;
    }
    // A buffer filled to the end may mean more entries remain; a shorter fill means the host ran
    // out.
    if (used < buf_len) break;
    // No complete entry was parsed in this round, so asking again would return the same bytes
    // forever.
    if (cookie == start) {  // one entry larger than the whole buffer
      printf("fd_readdir stuck at cookie %llu\n", (unsigned long long)cookie);
      return;
    }
  }
  // The host's order is its own; sorted, the listing can be compared.
  qsort(names, (size_t)count, sizeof names[0], by_name);
  printf("fd_readdir %d entries:", count);
  for (int i = 0; i < count; ++i) printf(" %s", names[i]);
  printf("\n");
}

int main(void) {
  __wasi_prestat_t pre;
  char name[16] = {0};
  // The prestat gives the name length; that length is then used to fetch the name, e.g. 6 for
  // "/input", which fits in the 16-byte buffer.
  step("fd_prestat_get", __wasi_fd_prestat_get(IN, &pre));
  step("fd_prestat_dir_name", __wasi_fd_prestat_dir_name(IN, (uint8_t*)name, pre.u.dir.pr_name_len));
  printf("preopen %s %lu\n", name, pre.u.dir.pr_name_len);
  // Nothing has been opened at fd 5 yet, so this step reports an error.
  step("fd_prestat_get_5", __wasi_fd_prestat_get(5, &pre));

  __wasi_fd_t f;
  step("path_open_create", __wasi_path_open(OUT, FOLLOW, "f.txt", __WASI_OFLAGS_CREAT |
                                            __WASI_OFLAGS_EXCL, ALL, ALL, 0, &f));
  __wasi_fd_t again;
  // EXCL on a name that now exists is expected to fail with "exists".
  step("path_open_excl_again", __wasi_path_open(OUT, FOLLOW, "f.txt", __WASI_OFLAGS_CREAT |
                                                __WASI_OFLAGS_EXCL, ALL, ALL, 0, &again));
  // The file now holds "abcdef"; after seeking to 0, reading 3 bytes gives "abc" and tell reports
  // 3.
  put(f, "abcdef");
  __wasi_filesize_t pos = 0;
  step("fd_seek", __wasi_fd_seek(f, 0, __WASI_WHENCE_SET, &pos));
  get(f, 3);
  step("fd_tell", __wasi_fd_tell(f, &pos));
  printf("offset %llu\n", (unsigned long long)pos);
  char two[3] = {0};
  __wasi_iovec_t iov = {(uint8_t*)two, 2};
  __wasi_size_t n;
  // pread at offset 4 returns "ef" and leaves the file offset unchanged.
  int e = __wasi_fd_pread(f, &iov, 1, 4, &n);
  printf("fd_pread %d %s\n", e, two);
  __wasi_ciovec_t xy = {(const uint8_t*)"XY", 2};
  // Writing at offset 1 makes "aXYdef"; the next tell still reports 3.
  step("fd_pwrite", __wasi_fd_pwrite(f, &xy, 1, 1, &n));
  step("fd_tell_unmoved", __wasi_fd_tell(f, &pos));
  printf("offset %llu\n", (unsigned long long)pos);
  // Six bytes minus 2 from the end gives offset 4.
  step("fd_seek_end", __wasi_fd_seek(f, -2, __WASI_WHENCE_END, &pos));
  printf("offset %llu\n", (unsigned long long)pos);
  // Whence 7 is none of SET, CUR or END.
  step("fd_seek_bad_whence", __wasi_fd_seek(f, 0, 7, &pos));
  step("fd_sync", __wasi_fd_sync(f));
  step("fd_datasync", __wasi_fd_datasync(f));
  step("fd_advise", __wasi_fd_advise(f, 0, 0, __WASI_ADVICE_SEQUENTIAL));
  __wasi_filestat_t st;
  // Truncating to 3 leaves "aXY"; allocating 0..10 then grows the file to 10.
  step("fd_filestat_set_size", __wasi_fd_filestat_set_size(f, 3));
  e = __wasi_fd_filestat_get(f, &st);
  printf("fd_filestat_get %d type=%d size=%llu\n", e, st.filetype, (unsigned long long)st.size);
  step("fd_allocate", __wasi_fd_allocate(f, 0, 10));
  e = __wasi_fd_filestat_get(f, &st);
  printf("size %llu\n", (unsigned long long)st.size);
  // Timestamps are in nanoseconds, so these are 1 s and 2 s.
  step("fd_filestat_set_times", __wasi_fd_filestat_set_times(f, 1000000000ull, 2000000000ull,
                                                             __WASI_FSTFLAGS_ATIM |
                                                                 __WASI_FSTFLAGS_MTIM));
  e = __wasi_fd_filestat_get(f, &st);
  printf("times %llu %llu\n", (unsigned long long)st.atim, (unsigned long long)st.mtim);
  // An explicit mtime together with MTIM_NOW is a combination WASI treats as invalid.
  step("fd_filestat_set_times_both", __wasi_fd_filestat_set_times(
      f, 0, 0, __WASI_FSTFLAGS_MTIM | __WASI_FSTFLAGS_MTIM_NOW));
  __wasi_fdstat_t fs;
  // With APPEND set, the "!" written next goes to the end whatever the offset is.
  step("fd_fdstat_set_flags", __wasi_fd_fdstat_set_flags(f, __WASI_FDFLAGS_APPEND));
  e = __wasi_fd_fdstat_get(f, &fs);
  printf("fd_fdstat_get %d type=%d flags=%d\n", e, fs.fs_filetype, fs.fs_flags);
  put(f, "!");
  step("fd_fdstat_set_flags_sync", __wasi_fd_fdstat_set_flags(f, __WASI_FDFLAGS_SYNC));

  step("path_create_directory", __wasi_path_create_directory(OUT, "d"));
  step("path_create_directory_again", __wasi_path_create_directory(OUT, "d"));
  __wasi_fd_t d;
  step("path_open_dir",
       __wasi_path_open(OUT, FOLLOW, "d", __WASI_OFLAGS_DIRECTORY, DIR_RIGHTS, ALL, 0, &d));
  e = __wasi_fd_fdstat_get(d, &fs);
  printf("fd_fdstat_get %d type=%d\n", e, fs.fs_filetype);
  __wasi_fd_t inner;
  // Two long names overflow the 64-byte buffer that list is given, which forces the
  // resume-by-cookie path.
  const char* names[] = {"inner-with-a-long-name-1", "inner-with-a-long-name-2", "x"};
  for (int i = 0; i < 3; ++i) {
    step("path_open_in_dir", __wasi_path_open(d, FOLLOW, names[i], __WASI_OFLAGS_CREAT, ALL,
                                              ALL, 0, &inner));
    (void)__wasi_fd_close(inner);
  }
  list(d, 64);
  // Reading a directory descriptor like a file is expected to be refused.
  step("fd_read_dir", __wasi_fd_read(d, &iov, 1, &n));

  step("path_symlink", __wasi_path_symlink("f.txt", OUT, "ln"));
  char target[32] = {0};
  __wasi_size_t used = 0;
  e = __wasi_path_readlink(OUT, "ln", (uint8_t*)target, sizeof target, &used);
  printf("path_readlink %d %.*s\n", e, (int)used, target);
  // Without FOLLOW the link itself is described; with FOLLOW the description is of f.txt.
  stat_path("path_filestat_get_nofollow", 0, "ln");
  stat_path("path_filestat_get_follow", FOLLOW, "ln");
  step("path_link", __wasi_path_link(OUT, 0, "f.txt", OUT, "hard"));
  stat_path("path_filestat_get_linked", 0, "hard");
  // "hard" and f.txt share one inode, so the mtime read back through f.txt shows 6 s.
  step("path_filestat_set_times", __wasi_path_filestat_set_times(
      OUT, 0, "hard", 5000000000ull, 6000000000ull, __WASI_FSTFLAGS_ATIM | __WASI_FSTFLAGS_MTIM));
  e = __wasi_path_filestat_get(OUT, 0, "f.txt", &st);
  printf("mtim %llu\n", (unsigned long long)st.mtim);
  step("path_rename", __wasi_path_rename(OUT, "hard", d, "moved"));
  stat_path("path_filestat_get_moved", 0, "d/moved");
  // d still holds files, so removing it fails, and unlinking it as a file fails too.
  step("path_remove_directory_not_empty", __wasi_path_remove_directory(OUT, "d"));
  step("path_unlink_file_dir", __wasi_path_unlink_file(OUT, "d"));
  step("path_unlink_file", __wasi_path_unlink_file(OUT, "d/moved"));
  // The three created entries are removed so that the following rmdir finds d empty.
  for (int i = 0; i < 3; ++i) {
    char path[64];
    snprintf(path, sizeof path, "d/%s", names[i]);
    (void)__wasi_path_unlink_file(OUT, path);
  }
  step("path_remove_directory", __wasi_path_remove_directory(OUT, "d"));
  stat_path("path_filestat_get_gone", 0, "d");

  __wasi_fd_t g;
  step("path_open_read", __wasi_path_open(OUT, FOLLOW, "f.txt", 0, ALL, ALL, 0, &g));
  // Renumbering moves g's open file onto f and frees g, so closing g afterwards fails, and f then
  // reads the file from its start.
  step("fd_renumber", __wasi_fd_renumber(g, f));
  step("fd_close_renumbered", __wasi_fd_close(g));
  get(f, 16);
  step("fd_close", __wasi_fd_close(f));
  step("fd_close_again", __wasi_fd_close(f));
  step("fd_close_dir", __wasi_fd_close(d));

  __wasi_fd_t r;
  step("input_open", __wasi_path_open(IN, FOLLOW, "in.txt", 0, __WASI_RIGHTS_FD_READ, 0, 0, &r));
  get(r, 10);
  e = __wasi_fd_fdstat_get(r, &fs);
  // The input was opened with read only, so write is expected to print 0.
  printf("input_rights %d write=%d read=%d\n", e,
         (fs.fs_rights_base & __WASI_RIGHTS_FD_WRITE) != 0,
         (fs.fs_rights_base & __WASI_RIGHTS_FD_READ) != 0);

  __wasi_timestamp_t before, after;
  (void)__wasi_clock_time_get(__WASI_CLOCKID_MONOTONIC, 1, &before);
  // A single relative clock subscription of 20 ms; the userdata 42 should come back in the event.
  __wasi_subscription_t sub = {0};
  sub.userdata = 42;
  sub.u.tag = __WASI_EVENTTYPE_CLOCK;
  sub.u.u.clock.id = __WASI_CLOCKID_MONOTONIC;
  sub.u.u.clock.timeout = 20000000;  // 20 ms
  __wasi_event_t ev;
  __wasi_size_t events = 0;
  e = __wasi_poll_oneoff(&sub, &ev, 1, &events);
  (void)__wasi_clock_time_get(__WASI_CLOCKID_MONOTONIC, 1, &after);
  // slept_enough compares the monotonic readings taken on either side of the poll, both in
  // nanoseconds.
  printf("poll_oneoff %d events=%lu userdata=%llu slept_enough=%d\n", e, events,
         (unsigned long long)ev.userdata, after - before >= 20000000);
  return 0;
}
