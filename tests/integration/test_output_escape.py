"""A task's output must never carry a host file out: the daemon opens the output without
following links below the workspace and uploads only a regular file. Links, FIFOs, directories
and a linked outputs folder are planted by the task itself (Python tasks run as the user and can
plant anything; WebAssembly modules plant what their sandbox allows), each pointing at a host
file the test owns. Every case must fail EXECUTION_FAILED with a message naming what was found,
upload nothing, and leave the host side untouched."""

import os
import pathlib
import secrets
import shutil
import subprocess

import pytest

from tasks_support import shared, tree, worker  # noqa: F401
from test_containers import container_manifest, podman_conf, real  # noqa: F401

CLANG = shutil.which("clang-14")
WASI_SYSROOT = "/usr"

# Every script gets the host file's absolute path as its first argument; `out` is the output
# path, `outputs` its folder.
PRELUDE = """\
import os, shutil, sys
host = sys.argv[1]
out = os.environ["VELLOQUIN_OUTPUT_PATH"]
outputs = os.path.dirname(out)
"""

CLIMB = 'os.path.relpath(host, outputs)'

CASES = {
    # name: (script body, output file name, expected text in the message)
    "absolute-link": ("os.symlink(host, out)", "output.txt",
                      "outputs/output.txt is a symbolic link, not a regular file"),
    "climbing-link": (f"os.symlink({CLIMB}, out)", "output.txt",
                      "outputs/output.txt is a symbolic link, not a regular file"),
    # Made deep down, where its target leads nowhere, then moved up to where it escapes.
    "renamed-deep-link": (
        "deep = os.path.join(outputs, *['d'] * 16)\n"
        "os.makedirs(deep)\n"
        f"os.symlink({CLIMB}, os.path.join(deep, 'l'))\n"
        "os.rename(os.path.join(deep, 'l'), out)",
        "output.txt", "outputs/output.txt is a symbolic link, not a regular file"),
    "through-link-to-dot": (
        "os.symlink('.', os.path.join(outputs, 'self'))\n"
        "os.symlink('self/' * 8 + " + CLIMB + ", out)",
        "output.txt", "outputs/output.txt is a symbolic link, not a regular file"),
    "linked-outputs-folder": (
        "shutil.rmtree(outputs)\nos.symlink(os.path.dirname(host), outputs)",
        "secret.txt", "outputs is a symbolic link, not a directory"),
    # A link to something that is not there is still a link, never "no output".
    "dangling-link": ("os.symlink(host + '.gone', out)", "output.txt",
                      "outputs/output.txt is a symbolic link, not a regular file"),
    "fifo": ("os.mkfifo(out)", "output.txt", "outputs/output.txt is a FIFO, not a regular file"),
    "directory": ("os.mkdir(out)\nopen(os.path.join(out, 'x'), 'w').write('x')", "output.txt",
                  "outputs/output.txt is a directory, not a regular file"),
}


@pytest.fixture
def host_file(tmp_path):
    """A file outside every workspace, with content the coordinator must never receive."""
    folder = tmp_path / "host"
    folder.mkdir()
    secret = folder / "secret.txt"
    secret.write_text("host secret " + secrets.token_hex(16) + "\n")
    return secret


def host_state(folder):
    """Names, contents and modification times of everything in the host folder."""
    state = {}
    for rel in sorted(tree(folder)):
        p = pathlib.Path(folder) / rel
        st = p.lstat()
        state[rel] = (p.read_bytes() if p.is_file() else None, st.st_mtime_ns, st.st_mode)
    return state


def assert_refused(w, outcome, expected, host):
    code, message, _ = outcome.failure()
    assert code == "EXECUTION_FAILED", outcome.describe()
    assert message.startswith("output upload failed: failed to read "), message
    assert expected in message, message
    # Not one upload request, and no stored artifact holds the host file's bytes.
    assert outcome.upload_requests() == [], outcome.upload_requests()
    secret = host.read_bytes()
    for meta in w.coord.artifacts():
        assert w.coord.artifact_content(meta["artifactId"]) != secret


@pytest.mark.parametrize("case", sorted(CASES))
def test_python_task_cannot_upload_a_host_file(shared, host_file, case):
    body, output_name, expected = CASES[case]
    before = host_state(host_file.parent)
    manifest = shared.script_manifest(PRELUDE + body + "\n", args=[str(host_file)],
                                      outputFilename=output_name, timeoutSec=60)
    outcome = shared.run(manifest)
    assert_refused(shared, outcome, expected, host_file)
    assert host_state(host_file.parent) == before


def test_hard_link_inside_the_workspace_is_uploaded(shared):
    """A task's own hard link is a regular file and a legitimate output."""
    script = PRELUDE + ("open(os.path.join(outputs, 'real.txt'), 'w').write('made here\\n')\n"
                        "os.link(os.path.join(outputs, 'real.txt'), out)\n")
    outcome = shared.run(shared.script_manifest(script, args=["unused"]))
    assert outcome.type == "task.completed", outcome.describe()
    out = outcome.payload["output"]
    assert shared.coord.artifact_content(out["artifactId"]) == b"made here\n"


# A module plants what its sandbox lets it: a link that stays inside /output, or a directory.
WASM_PLANT = r"""
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char** argv) {
  FILE* f = fopen("/output/real.txt", "w");
  fputs("inside\n", f);
  fclose(f);
  if (strcmp(argv[1], "link") == 0) return symlink("real.txt", "/output/output.txt") != 0;
  return mkdir("/output/output.txt", 0755) != 0;
}
"""


@pytest.mark.parametrize("plant,expected", [
    ("link", "outputs/output.txt is a symbolic link, not a regular file"),
    ("dir", "outputs/output.txt is a directory, not a regular file"),
])
def test_webassembly_output_must_be_a_regular_file(shared, tmp_path, host_file, plant, expected):
    if CLANG is None or not pathlib.Path(WASI_SYSROOT, "lib/wasm32-wasi/libc.a").exists():
        pytest.skip("clang-14 with wasi-libc is not installed")
    source = tmp_path / "plant.c"
    source.write_text(WASM_PLANT)
    module = tmp_path / "plant.wasm"
    subprocess.run([CLANG, "--target=wasm32-wasi", f"--sysroot={WASI_SYSROOT}", "-O2",
                    "-o", str(module), str(source)], check=True)
    ref = shared.put(module.read_bytes(), "plant.wasm")
    manifest = shared.manifest("plant.wasm", [ref], runtime="wasm", args=[plant])
    outcome = shared.run(manifest)
    assert_refused(shared, outcome, expected, host_file)


# ----- containers: the task's /workspace/output is the host's outputs folder, so a link made
# in there is followed on the host, where an absolute target names a host file.

CONTAINER_CASES = {
    "absolute-link": ('ln -s "$1" "$VELLOQUIN_OUTPUT_PATH"',
                      "outputs/output.txt is a symbolic link, not a regular file"),
    "climbing-link": ('ln -s "../../../../../../../../../../../../../..$1" '
                      '"$VELLOQUIN_OUTPUT_PATH"',
                      "outputs/output.txt is a symbolic link, not a regular file"),
    "fifo": ('mkfifo "$VELLOQUIN_OUTPUT_PATH"', "outputs/output.txt is a FIFO, not a regular file"),
}


@pytest.mark.parametrize("case", sorted(CONTAINER_CASES))
def test_container_task_cannot_upload_a_host_file(real, host_file, case):
    script, expected = CONTAINER_CASES[case]
    before = host_state(host_file.parent)
    manifest = container_manifest(real, f"escape-{case}",
                                  args=["sh", "-c", script, "sh", str(host_file)])
    outcome = real.run(manifest)
    assert_refused(real, outcome, expected, host_file)
    assert host_state(host_file.parent) == before
