"""Runs a program under a system call filter that makes one confinement layer unavailable, the
way an older or locked-down kernel would: `degrade_kernel.py no-landlock|no-userns PROGRAM ARGS`.

no-landlock: landlock_create_ruleset fails with ENOSYS (a kernel built without Landlock).
no-userns:   clone and unshare with CLONE_NEWUSER fail with EPERM, clone3 with ENOSYS (a kernel
             that forbids unprivileged user namespaces; clone3's flags cannot be filtered).
"""

import ctypes
import os
import platform
import sys

NUMBERS = {  # landlock_create_ruleset, clone, clone3, unshare
    "x86_64": (444, 56, 435, 272),
    "aarch64": (444, 220, 435, 97),
}
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_JSET_K = 0x45
BPF_RET_K = 0x06
RET_ALLOW = 0x7FFF0000
RET_ERRNO = 0x00050000
ENOSYS, EPERM = 38, 1
CLONE_NEWUSER = 0x10000000
NR_OFFSET, ARG0_OFFSET = 0, 16
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(SockFilter))]


def program(what):
    landlock, clone, clone3, unshare = NUMBERS[platform.machine()]
    f = [(BPF_LD_W_ABS, 0, 0, NR_OFFSET)]
    if what == "no-landlock":
        f += [(BPF_JEQ_K, 0, 1, landlock), (BPF_RET_K, 0, 0, RET_ERRNO | ENOSYS)]
    elif what == "no-userns":
        f += [(BPF_JEQ_K, 0, 1, clone3), (BPF_RET_K, 0, 0, RET_ERRNO | ENOSYS)]
        for nr in (clone, unshare):
            f += [(BPF_JEQ_K, 0, 4, nr), (BPF_LD_W_ABS, 0, 0, ARG0_OFFSET),
                  (BPF_JSET_K, 0, 1, CLONE_NEWUSER), (BPF_RET_K, 0, 0, RET_ERRNO | EPERM),
                  (BPF_RET_K, 0, 0, RET_ALLOW)]
    else:
        raise SystemExit(f"unknown degradation {what!r}")
    f.append((BPF_RET_K, 0, 0, RET_ALLOW))
    return f


def main():
    what, argv = sys.argv[1], sys.argv[2:]
    rows = program(what)
    filters = (SockFilter * len(rows))(*[SockFilter(*r) for r in rows])
    prog = SockFprog(len(rows), filters)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "no_new_privs")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
