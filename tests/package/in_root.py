"""The install test's steps inside the throw-away Debian root, run there as root by
install_test.sh:

    in_root.py <package.deb>

1. records every file of the root (type, mode, owner, content hash, link target);
2. installs the package as a user would: `apt install ./quaylight_<version>_amd64.deb`;
3. runs --help, --version and an unknown option without a display or session bus;
4. as an ordinary user, starts /usr/bin/quaylight in a private desktop session (Xvfb, D-Bus,
   a tray host) until its tray menu is on the bus, opens Settings from that menu, and quits;
5. purges the package with what it pulled in (`apt purge --autoremove quaylight`), then checks
   that the same packages are installed as before, that no path is named after the program, and
   that every file is as it was, but for the package tools' own records, which must not name the
   program.
"""

import hashlib
import os
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "tester"

# What apt and dpkg change on every run whatever the package: their logs, caches and download
# lists, the backups dpkg keeps of its own database, and the test's own folders.
VOLATILE = (
    "/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", HERE,
    "/var/log", "/var/cache", "/var/lib/apt/lists",
    "/var/lib/dpkg/status-old", "/var/lib/dpkg/available-old", "/var/lib/dpkg/lock",
    "/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/triggers/Lock", "/var/lib/dpkg/triggers/Unincorp",
)
# Records that installing and removing any package rewrites: dpkg's, apt's and pam-auth-update's
# databases, the linker cache, and the account files with their backups (removing a package never removes the
# system accounts its dependencies' scripts created). They may differ, but must not name the
# program.
RECORDS = (
    "/var/lib/dpkg/status", "/var/lib/dpkg/diversions-old", "/var/lib/dpkg/triggers/File",
    "/var/lib/apt/extended_states", "/etc/ld.so.cache",
    "/etc/passwd", "/etc/passwd-", "/etc/group", "/etc/group-",
    "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-",
    "/var/lib/pam/seen", "/var/lib/pam/session",
    "/var/lib/dpkg/statoverride", "/var/lib/dpkg/statoverride-old",
)


def volatile(path):
    return any(path == v or path.startswith(v + "/") for v in VOLATILE)


def snapshot():
    """{path: description} for everything in the root outside the volatile places."""
    out = {}
    for folder, dirs, files in os.walk("/"):
        dirs[:] = [d for d in dirs if not volatile(os.path.join(folder, d))]
        for name in dirs + files:
            path = os.path.join(folder, name)
            if volatile(path):
                continue
            st = os.lstat(path)
            text = f"{stat.filemode(st.st_mode)} {st.st_uid}:{st.st_gid}"
            if stat.S_ISLNK(st.st_mode):
                text += " -> " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    text += " " + hashlib.sha256(f.read()).hexdigest()
            out[path] = text
    return out


def run(args, user=False, **kw):
    if user:
        args = ["/usr/sbin/runuser", "-u", USER, "--", *args]
    print("$", " ".join(args), flush=True)
    return subprocess.run(args, **kw)


def check_options():
    """--help and --version print and end with 0, an unknown option ends with 2 and one line,
    all without a display or a session bus to reach."""
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
    rows = [(["--help"], 0, "Usage: quaylight"), (["--version"], 0, "Quaylight "),
            (["--no-such-option"], 2, "quaylight: unknown option '--no-such-option'")]
    for args, code, start in rows:
        r = run(["quaylight", *args], user=True, env=env, capture_output=True, text=True, timeout=30)
        shown = r.stdout if code == 0 else r.stderr
        assert r.returncode == code, f"{args}: exit {r.returncode}, {r.stderr!r}"
        assert shown.startswith(start), f"{args}: {shown!r}"
        if code != 0:
            assert shown.count("\n") == 1 and r.stdout == "", f"{args}: {r.stdout!r} {r.stderr!r}"
    print("options: --help, --version and an unknown option behave", flush=True)


def desktop():
    """As the user: the installed program in a private session, up to its tray menu and its
    Settings window."""
    program_path = os.environ.setdefault("QUAYLIGHT_PROGRAM", "/usr/bin/quaylight")
    page_module = os.path.join(os.path.dirname(os.path.dirname(program_path)),
                               "lib/quaylight/quaylight-pages.so")
    os.environ["QUAYLIGHT_E2E_ARTIFACTS"] = "/tmp/quaylight-artifacts"
    sys.path.insert(0, HERE)
    import harness  # noqa: E402 (reads QUAYLIGHT_PROGRAM when imported)

    session = harness.Session(keyring=False)
    program = None
    try:
        program = harness.Program(session)
        labels = program.labels()
        print("tray menu:", labels, flush=True)
        assert "Settings..." in labels and "Quit Quaylight" in labels, labels
        assert any(pid == program.proc.pid for pid, _ in session.tray_registrations()), \
            "the tray item was not registered with the tray host"
        program.click("Settings...")
        harness.wait_until(lambda: "Settings" in session.x_windows(), timeout=60,
                           what="the Settings window")
        with open(f"/proc/{program.proc.pid}/maps") as f:
            assert page_module in f.read(), f"the page module was not loaded from {page_module}"
        # The page is drawn by WebKit's web process, a child of the program.
        harness.wait_until(lambda: web_processes(program.proc.pid), timeout=60,
                           what="the Settings page's web process")
        time.sleep(2)
        assert program.proc.poll() is None, program.stderr()
        print("windows:", session.x_windows(), flush=True)
        code = program.quit()
        assert code == 0, f"quit ended with {code}: {program.stderr()}"
        written = (os.path.relpath(os.path.join(d, f), session.root)
                   for d, _, files in os.walk(session.root) for f in files)
        left = sorted(p for p in written if "quaylight" in p)
        print("the user's own files the program wrote (the package manager never removes "
              "those):", left, flush=True)
    except BaseException:
        if program is not None:
            print("program's standard error:\n" + program.stderr(), file=sys.stderr, flush=True)
        raise
    finally:
        if program is not None:
            program.kill()
        session.close()
    print("desktop: tray item shown, Settings opened, quit with 0", flush=True)


def web_processes(parent):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == parent and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def account_names():
    names = set()
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            names |= {f"{os.path.basename(path)}:{line.split(':', 1)[0]}" for line in f if ":" in line}
    return names


def installed_packages():
    return subprocess.run(["dpkg-query", "-W", "-f", "${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n"],
                          capture_output=True, text=True, check=True).stdout.splitlines()


def main(deb):
    if run(["id", USER], capture_output=True).returncode != 0:
        run(["useradd", "--create-home", USER], check=True)
    os.chmod(HERE, 0o755)
    before = snapshot()
    packages_before = installed_packages()
    accounts_before = account_names()
    print(f"recorded {len(before)} paths and {len(packages_before)} packages", flush=True)

    apt_env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt", "install", "--yes", os.path.abspath(deb)], env=apt_env, check=True)
    listed = run(["dpkg", "-L", "quaylight"], capture_output=True, text=True, check=True).stdout
    for path in ("/usr/bin/quaylight", "/usr/lib/quaylight/quaylight-pages.so",
                 "/usr/share/applications/com.quaylight.app.desktop",
                 "/usr/share/metainfo/com.quaylight.app.metainfo.xml",
                 "/usr/share/man/man1/quaylight.1.gz", "/usr/share/doc/quaylight/copyright",
                 "/usr/share/quaylight/system-package"):
        assert path in listed.splitlines(), f"{path} is not in the package"
    check_options()
    run(["/usr/bin/python3", os.path.abspath(__file__), "--desktop"], user=True, check=True,
        env={"PATH": "/usr/bin:/bin", "HOME": f"/home/{USER}", "LANG": "C.UTF-8"}, timeout=600)

    # The root holds nothing its own packages merely recommend (mmdebstrap installs none), so
    # apt would keep what the program pulled in that one of them recommends (systemd for dbus,
    # for one); on a desktop those were there before the program came.
    run(["apt", "purge", "--yes", "--autoremove", "-o", "APT::AutoRemove::RecommendsImportant=false",
         "-o", "APT::AutoRemove::SuggestsImportant=false", "quaylight"], env=apt_env, check=True)
    after = snapshot()
    packages_after = installed_packages()
    for p in sorted(set(packages_after) ^ set(packages_before)):
        print(("still installed: " if p in packages_after else "gone: ") + p, flush=True)
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(p for p in set(before) & set(after) if before[p] != after[p])
    records = [p for p in changed + added if p in RECORDS]
    changed = [p for p in changed if p not in RECORDS]
    added = [p for p in added if p not in RECORDS]
    named = [p for p in after if "quaylight" in p.lower()]
    for p in records:
        with open(p, "rb") as f:
            if b"quaylight" in f.read().lower():
                named.append(p)
    for title, paths in (("left behind", added), ("removed", removed), ("changed", changed),
                         ("naming the program", named)):
        for p in paths:
            print(f"{title}: {p} {after.get(p, before.get(p))}", flush=True)
    accounts = account_names()
    print("accounts the dependencies' scripts added:", sorted(accounts - accounts_before),
          "removed:", sorted(accounts_before - accounts), flush=True)
    assert packages_after == packages_before, "the installed packages are not those of before"
    assert not (added or removed or changed or named), "the root is not as it was before the install"
    print(f"purged: the same {len(packages_after)} packages as before; of the root's {len(after)} "
          f"paths, only these records of the package tools differ, none naming the program: "
          f"{records}", flush=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--desktop"]:
        desktop()
    else:
        main(sys.argv[1])
