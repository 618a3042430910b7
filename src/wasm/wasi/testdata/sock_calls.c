// The socket calls and proc_raise, which programs import whether or not they use them: one line
// per call, "<name> <wasi errno>". fd 3 is a preopened folder, fd 40 is not open.
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wasi/api.h>

// wasi-libc declares no wrapper for it.
__attribute__((import_module("wasi_snapshot_preview1"), import_name("proc_raise"))) int32_t
raw_proc_raise(int32_t signal);

static void report(const char* name, int e) { printf("%s %d\n", name, e); }

int main(void) {
  char buf[8];
  __wasi_iovec_t in = {(uint8_t*)buf, sizeof buf};
  __wasi_ciovec_t out = {(const uint8_t*)"x", 1};
  __wasi_size_t n = 0;
  __wasi_roflags_t roflags = 0;
  __wasi_fd_t accepted = 0;
  const int fds[] = {0, 1, 3, 40};
  const char* names[] = {"stdin", "stdout", "dir", "closed"};
  for (int i = 0; i < 4; ++i) {
    char name[64];
    snprintf(name, sizeof name, "sock_accept_%s", names[i]);
    report(name, __wasi_sock_accept(fds[i], 0, &accepted));
    snprintf(name, sizeof name, "sock_recv_%s", names[i]);
    report(name, __wasi_sock_recv(fds[i], &in, 1, 0, &n, &roflags));
    snprintf(name, sizeof name, "sock_send_%s", names[i]);
    report(name, __wasi_sock_send(fds[i], &out, 1, 0, &n));
    snprintf(name, sizeof name, "sock_shutdown_%s", names[i]);
    report(name, __wasi_sock_shutdown(fds[i], __WASI_SDFLAGS_RD));
  }
  errno = 0;
  report("libc_shutdown_stdout", shutdown(STDOUT_FILENO, SHUT_RD) == 0 ? 0 : errno);
  errno = 0;
  report("libc_shutdown_closed", shutdown(40, SHUT_RD) == 0 ? 0 : errno);
  report("proc_raise", raw_proc_raise(6));
  return 0;
}
