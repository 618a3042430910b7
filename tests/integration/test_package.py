"""The Debian package as CPack builds it from this build tree: its layout, lintian and the
systemd unit."""

import os
import pathlib
import re
import shutil
import stat
import subprocess

import pytest

from daemon_process import BUILD_DIR, DAEMON

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
UNIT = "velloquin-daemon.service"


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    assert DAEMON.exists(), f"build the daemon first: {DAEMON}"
    out_dir = tmp_path_factory.mktemp("package")
    built = run(["cpack", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out_dir)])
    assert built.returncode == 0, built.stdout + built.stderr
    debs = list(out_dir.glob("*.deb"))
    assert len(debs) == 1, built.stdout
    return debs[0]


def contents(deb):
    """{path: (mode string, owner)} from dpkg-deb --contents."""
    listing = run(["dpkg-deb", "--contents", str(deb)])
    assert listing.returncode == 0, listing.stderr
    entries = {}
    for line in listing.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.removeprefix(".").split(" -> ")[0].rstrip("/") or "/"] = (mode, owner)
    return entries


def test_package_installs_the_service_files_with_their_modes(package):
    entries = contents(package)
    expected = {
        "/usr/bin/velloquin-daemon": "-rwxr-xr-x",
        f"/usr/lib/systemd/system/{UNIT}": "-rw-r--r--",
        # The settings hold the room's token.
        "/etc/default/velloquin-daemon": "-rw-------",
        "/usr/share/man/man8/velloquin-daemon.8.gz": "-rw-r--r--",
        "/usr/share/doc/velloquin-daemon/copyright": "-rw-r--r--",
        "/usr/share/doc/velloquin-daemon/changelog.gz": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert path in entries, f"{path} missing from the package: {sorted(entries)}"
        assert entries[path] == (mode, "root/root"), path
    # Nothing of the build tree or the tests rides along.
    files = [p for p, (mode, _) in entries.items() if not mode.startswith("d")]
    assert len(files) == len(expected) + 1, files  # + the lintian override

    fields = run(["dpkg-deb", "--field", str(package), "Package", "Depends", "Architecture"])
    assert "Package: velloquin-daemon" in fields.stdout
    assert re.search(r"Depends:.*\blibc6\b", fields.stdout), fields.stdout
    assert re.search(r"Depends:.*\badduser\b", fields.stdout), fields.stdout

    info = run(["dpkg-deb", "--info", str(package)]).stdout
    for script in ["postinst", "prerm", "postrm", "conffiles"]:
        assert re.search(rf"\b{script}\b", info), info
    conffiles = run(["dpkg-deb", "--info", str(package), "conffiles"]).stdout
    assert conffiles.split() == ["/etc/default/velloquin-daemon"]


def test_lintian_finds_nothing_to_report(package):
    assert shutil.which("lintian"), "lintian is missing (scripts/setup installs it)"
    # As root lintian refuses to unpack unless told it may.
    args = ["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0"]
    if os.geteuid() == 0:
        args.append("--allow-root")
    checked = run([*args, str(package)])
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert not re.search(r"^[EW]: ", checked.stdout, re.M), checked.stdout


def test_systemd_accepts_the_unit(package, tmp_path):
    assert shutil.which("systemd-analyze"), "systemd-analyze is missing (scripts/setup installs systemd)"
    # The package's files over a copy of the system's own units: verify resolves the unit's
    # dependencies, its command and its manual page inside that root.
    root = tmp_path / "root"
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True)
    unpacked = run(["dpkg-deb", "-x", str(package), str(root)])
    assert unpacked.returncode == 0, unpacked.stderr
    unit = root / "usr/lib/systemd/system" / UNIT
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    checked = run(["systemd-analyze", "verify", f"--root={root}", str(unit)], env=env)
    assert checked.returncode == 0 and not checked.stderr.strip(), checked.stdout + checked.stderr

    security = run(["systemd-analyze", "security", "--offline=true", f"--root={root}", str(unit)])
    report = security.stdout + security.stderr
    for setting in ["NoNewPrivileges=", "ProtectSystem=", "ProtectHome=", "PrivateTmp=",
                    "RestrictSUIDSGID=", "UMask="]:
        # A tick, or "+" outside a UTF-8 locale.
        assert re.search(rf"^(✓|\+) {re.escape(setting)}", report, re.M), (setting, report)
    level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", report)
    assert level and float(level.group(1)) <= 3.0, report[-300:]


def dpkg_status(name):
    out = run(["dpkg-query", "-W", "-f=${Status}", name])
    return out.stdout if out.returncode == 0 else ""


def passwd_entry(user):
    out = run(["getent", "passwd", user])
    return out.stdout.strip().split(":") if out.returncode == 0 else None


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root")
def test_install_creates_the_user_and_removal_keeps_the_state(package):
    if "installed" in dpkg_status("velloquin-daemon"):
        pytest.skip("velloquin-daemon is installed on this machine: the test leaves it alone")
    user_existed = passwd_entry("velloquin") is not None
    state = pathlib.Path("/var/lib/velloquin-daemon")
    state_existed = state.exists()
    try:
        installed = run(["dpkg", "-i", str(package)])
        assert installed.returncode == 0, installed.stdout + installed.stderr
        entry = passwd_entry("velloquin")
        assert entry is not None
        assert int(entry[2]) < 1000 and entry[6] == "/usr/sbin/nologin", entry
        settings = pathlib.Path("/etc/default/velloquin-daemon")
        assert stat.S_IMODE(settings.stat().st_mode) == 0o600
        assert run(["/usr/bin/velloquin-daemon", "--version"]).stdout.strip().endswith("0.1.0")

        # The installed program's commands ask the service's own state folder by default.
        asked = run(["/usr/bin/velloquin-daemon", "status"], cwd="/")
        assert asked.returncode == 1, asked.stdout + asked.stderr
        assert "of the state directory /var/lib/velloquin-daemon at " \
               "/var/lib/velloquin-daemon/control.sock" in asked.stderr, asked.stderr

        # What a service run leaves: the owner's worker id.
        state.mkdir(exist_ok=True)
        (state / "worker_id").write_text("kept-worker")
        for action in ["-r", "-P"]:
            removed = run(["dpkg", action, "velloquin-daemon"])
            assert removed.returncode == 0, removed.stdout + removed.stderr
            assert not pathlib.Path("/usr/bin/velloquin-daemon").exists()
            assert (state / "worker_id").read_text() == "kept-worker", action
            assert passwd_entry("velloquin") is not None, action
            # Removing keeps the settings; purging deletes them (a conffile: the token goes).
            assert settings.exists() == (action == "-r"), action
        assert "installed" not in dpkg_status("velloquin-daemon")
    finally:
        if "installed" in dpkg_status("velloquin-daemon") or dpkg_status("velloquin-daemon"):
            run(["dpkg", "-P", "velloquin-daemon"])
        if not state_existed:
            shutil.rmtree(state, ignore_errors=True)
        if not user_existed and passwd_entry("velloquin") is not None:
            run(["userdel", "velloquin"])
            run(["groupdel", "velloquin"])
