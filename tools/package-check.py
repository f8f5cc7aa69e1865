#!/usr/bin/env python3
"""Tries the packages of dist/ (made by tools/package.sh) as a user would:

- the Windows zip: unpacked into a fresh folder, its Options.ini edited there, its
  quorvel-console.exe started from that folder under Wine, and a call through the
  softphone stand-in; the version record of both programs read back from the files;
- the Debian packages: lintian (no errors) on both; the service package quorvel
  without Qt in its dependencies; its unit scored by systemd-analyze security
  (exposure 2.0 at most). As root: quorvel installed alone with apt-get (no Qt package
  in what it needs), its quorvel-console started as the unit would (its user, umask
  and working directory, the installed settings with the log file in
  /var/log/quorvel), a call through the stand-in, the log file's mode, systemd-analyze
  verify, quorvel-window installed beside it, and both purged again (the log
  directory too). Without root the package is unpacked with dpkg-deb -x and its
  console program started from the unpacked settings instead.

    tools/package-check.py [--zip-only | --deb-only]

Wine runs in WINEPREFIX (default build/win32/wineprefix, which the test command makes).
Exit code 0 when every check passed.
"""

import argparse
import glob
import grp
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import DEADLINE, LineReader, Softphone, free_port, raw_http, wait_until  # noqa: E402

DIST = os.path.join(ROOT, "dist")
CALL = b"GET /make_call=+79998877666 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CALL_LINE = "Request for a set of numbers +79998877666 was received"
STAMPED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (.*)")
# Under Wine a program takes a while to come up, more so on a busy machine.
START_DEADLINE = max(DEADLINE, 60)


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(Quorvel VERSION ([0-9.]+)", f.read())
    check(found, "CMakeLists.txt names no project version")
    return found.group(1)


def settings_keys():
    """The (section, key) pairs the program reads, from the bridge's sources."""
    keys = set()
    for source in glob.glob(os.path.join(ROOT, "src", "app", "*.cpp")):
        with open(source, encoding="utf-8") as f:
            keys.update(re.findall(r'(?:Settings->Read\w+|ReadNumber)\("(\w+)",\s*"(\w+)"', f.read()))
    check(keys, "no settings keys found in src/app")
    return {(s.lower(), k.lower()) for s, k in keys}


def commented_keys(text):
    """(section, key) of every ";Key=value" line, and the lines that set a key."""
    section, commented, active = "", set(), []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1].lower()
        elif re.fullmatch(r";\s*\w+=.*", stripped):
            commented.add((section, stripped[1:].split("=", 1)[0].strip().lower()))
        elif stripped and not stripped.startswith(";"):
            active.append(line)
    return commented, active


def edit_ini(path, values, line_end):
    """Sets values {(section, key): value} in an Options.ini whose keys are commented out,
    as a user does: the ";" goes and the value changes."""
    with open(path, encoding="latin-1", newline="") as f:
        lines = f.read().split(line_end)
    section, done = "", set()
    for i, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1].lower()
            continue
        found = re.fullmatch(r";(\w+)=.*", stripped)
        if found and (section, found.group(1).lower()) in values:
            lines[i] = "%s=%s" % (found.group(1), values[(section, found.group(1).lower())])
            done.add((section, found.group(1).lower()))
    check(done == set(values), "Options.ini lacks %r" % sorted(set(values) - done))
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write(line_end.join(lines))


# ---- the Windows version record ---------------------------------------------------------

def version_record(exe):
    """The strings and the file version of an exe's version resource, read back from the
    file: ({"FileDescription": ..., ...}, "1.0.0.0")."""
    raw = subprocess.run(["wrestool", "--raw", "-x", "-t", "16", exe], capture_output=True, check=True).stdout
    check(raw, exe + " has no version resource")

    def align(pos):
        return (pos + 3) & ~3

    def node(pos):
        """One record of the resource: (key, value bytes, children, length)."""
        length, value_length, kind = struct.unpack_from("<HHH", raw, pos)
        end = pos + 6
        while raw[end:end + 2] != b"\0\0":
            end += 2
        key = raw[pos + 6:end].decode("utf-16-le")
        value_pos = align(end + 2)
        # A text value counts its length in characters, any other in bytes.
        value = raw[value_pos:value_pos + (2 * value_length if kind == 1 else value_length)]
        children, child = [], align(value_pos + len(value))
        while child < pos + length:
            children.append(node(child))
            child = align(child + children[-1][3])
        return key, value, children, length

    key, fixed, children, _ = node(0)
    check(key == "VS_VERSION_INFO", exe + ": no VS_VERSION_INFO")
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed, 0)
    check(signature == 0xFEEF04BD, exe + ": no fixed file information")
    strings = {name: text.decode("utf-16-le").rstrip("\0")
               for key, _, tables, _ in children if key == "StringFileInfo"
               for _, _, entries, _ in tables
               for name, text, _, _ in entries}
    return strings, "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def check_version_record(exe, version, description):
    strings, numbers = version_record(exe)
    name = os.path.basename(exe)
    check(strings.get("ProductName") == "Quorvel", "%s: ProductName %r" % (name, strings.get("ProductName")))
    check(strings.get("ProductVersion") == version and strings.get("FileVersion") == version,
          "%s: versions %r" % (name, strings))
    check(strings.get("FileDescription") == description, "%s: FileDescription %r" % (name, strings))
    check(strings.get("OriginalFilename") == name, "%s: OriginalFilename %r" % (name, strings))
    padded = (version.split(".") + ["0"] * 4)[:4]
    check(numbers == ".".join(padded), "%s: file version %s" % (name, numbers))
    icons = subprocess.run(["wrestool", "-l", "-t", "14", exe], capture_output=True, text=True).stdout
    check("group_icon" in icons, name + " has no icon")
    print("  %s: %s %s, \"%s\", icon present" % (name, strings["ProductName"], numbers, strings["FileDescription"]))


# ---- running a console program with the stand-in softphone ------------------------------

def run_call(command, cwd, http_port, phone, wait_for_start=DEADLINE, env=None, preexec=None):
    """Starts the console program, places one call, ends it with the close request;
    returns its log lines (what it printed after the status line)."""
    proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec)
    out, err = LineReader(proc.stdout), LineReader(proc.stderr)
    try:
        out.wait_for(lambda l: l == "WEB server start on %d port" % http_port, wait_for_start, "the start-up lines")
        answer, _ = raw_http(http_port, CALL)
        check(answer.startswith(b"HTTP/1.1 200 OK"), "call answered %r" % answer[:80])
        wait_until(lambda: len(phone.lines()) >= 4, what="the call's command lines")
        check(phone.lines()[:4] == ["HookOn", "SetNumber +79998877666", "HookOff", "exit"],
              "softphone got %r" % phone.lines())
        out.wait_for(lambda l: l == CALL_LINE, what="the call's log line")
    finally:
        if proc.poll() is None:
            # Wine raises the console's Ctrl-C event for SIGINT; the Linux program takes either.
            proc.send_signal(signal.SIGINT)
        try:
            rc = proc.wait(START_DEADLINE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise CheckFailed("%s did not end on its close request" % command[-1])
        out.join()
        err.join()
        proc.stdout.close()
        proc.stderr.close()
    check(rc == 0, "%s ended with %d; stderr %r" % (command[-1], rc, err.snapshot()))
    return out.snapshot()[1:]


# ---- the zip ------------------------------------------------------------------------------

def check_zip(version, work):
    zip_path = os.path.join(DIST, "quorvel-%s-win32.zip" % version)
    check(os.path.isfile(zip_path), zip_path + " is missing")
    print("zip: " + os.path.relpath(zip_path, ROOT))
    folder = os.path.join(work, "Quorvel")
    os.makedirs(folder)
    with zipfile.ZipFile(zip_path) as z:
        names = sorted(z.namelist())
        z.extractall(folder)
    check(names == sorted(["quorvel.exe", "quorvel-console.exe", "Options.ini", "README.txt"]),
          "zip holds %r" % names)
    for text in ("Options.ini", "README.txt"):
        with open(os.path.join(folder, text), "rb") as f:
            data = f.read()
        check(data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n"), text + " lacks CR LF line ends")
    with open(os.path.join(folder, "README.txt"), encoding="latin-1") as f:
        readme = f.read()
    for word in ("PhonerLite", "Options.ini", "Bind=127.0.0.1", "Password", version):
        check(word in readme, "README.txt does not mention " + word)
    with open(os.path.join(folder, "Options.ini"), encoding="latin-1") as f:
        commented, active = commented_keys(f.read())
    check(not active, "Options.ini sets keys: %r" % active)
    missing = settings_keys() - commented
    check(not missing, "Options.ini does not show %r" % sorted(missing))
    print("  Options.ini and README.txt: CR LF, %d keys, all commented" % len(commented))
    check_version_record(os.path.join(folder, "quorvel.exe"), version, "Quorvel HTTP to PhonerLite bridge")
    check_version_record(os.path.join(folder, "quorvel-console.exe"), version,
                         "Quorvel HTTP to PhonerLite bridge (console)")

    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(ROOT, "build", "win32", "wineprefix"))
    env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    shown = subprocess.run(["wine", "quorvel-console.exe", "--version"], cwd=folder, env=env,
                           capture_output=True, text=True, timeout=START_DEADLINE).stdout.strip()
    check(shown == "quorvel-console " + version, "--version shows %r" % shown)

    phone = Softphone(work)
    try:
        http_port = free_port()
        edit_ini(os.path.join(folder, "Options.ini"),
                 {("http", "port"): http_port, ("telnet", "port"): phone.port, ("telnet", "delay"): 0,
                  ("log", "file"): "quorvel.log"}, "\r\n")
        log = run_call(["wine", "quorvel-console.exe"], folder, http_port, phone, START_DEADLINE, env)
    finally:
        phone.stop()
    with open(os.path.join(folder, "quorvel.log"), encoding="latin-1", newline="") as f:
        logged = [STAMPED.fullmatch(line) for line in f.read().split("\r\n")[:-1]]
    check(None not in logged and [m.group(1) for m in logged] == log,
          "quorvel.log does not hold the log lines with their stamps")
    print("  quorvel-console.exe under Wine from the unpacked folder: one call placed, %d lines in quorvel.log"
          % len(logged))


# ---- the Debian package -------------------------------------------------------------------

def unit_settings(path):
    with open(path, encoding="utf-8") as f:
        return dict(re.findall(r"^(\w+)=(.*)$", f.read(), re.M))


def exposure(unit_path):
    """The overall exposure systemd-analyze gives the unit, read without a running systemd."""
    shown = subprocess.run(["systemd-analyze", "security", "--offline=true", unit_path], capture_output=True,
                           text=True)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", shown.stdout + shown.stderr)
    check(found, "systemd-analyze security printed no exposure: " + shown.stdout[-500:] + shown.stderr)
    return float(found.group(1))


def dependency_closure(package):
    """Every installed package the package needs, through its Depends and Pre-Depends."""
    shown = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
                            "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
                            package], capture_output=True, text=True, check=True).stdout
    return sorted({line.strip() for line in shown.splitlines() if line and not line.startswith(" ")} - {package})


def apt(*args):
    return subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q"] + list(args),
                          capture_output=True, text=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def check_deb(version, work):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    deb = os.path.join(DIST, "quorvel_%s_%s.deb" % (version, arch))
    window_deb = os.path.join(DIST, "quorvel-window_%s_%s.deb" % (version, arch))
    for path in (deb, window_deb):
        check(os.path.isfile(path), path + " is missing")
        print("deb: " + os.path.relpath(path, ROOT))
    fields = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
    check(re.search(r"^Version: %s$" % re.escape(version), fields, re.M), "control: " + fields)
    depends = [l for l in fields.splitlines() if l.startswith("Depends:")][0]
    check("qt" not in depends.lower(), "the service package depends on Qt: " + depends)
    print("  quorvel " + depends)
    window_fields = subprocess.run(["dpkg-deb", "-f", window_deb], capture_output=True, text=True, check=True).stdout
    window_depends = [l for l in window_fields.splitlines() if l.startswith("Depends:")][0]
    check("libqt6widgets6" in window_depends and "quorvel (= %s)" % version in window_depends,
          "quorvel-window's Depends: " + window_depends)
    print("  quorvel-window " + window_depends)
    contents = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    check("usr/bin/quorvel-console" in contents and not re.search(r"usr/bin/quorvel$", contents, re.M),
          "the service package holds: " + contents)
    for path in (deb, window_deb):
        lint = subprocess.run(["lintian", "--allow-root", path], capture_output=True, text=True)
        for line in lint.stdout.splitlines():
            print("  lintian: " + line)
        check(not [l for l in lint.stdout.splitlines() if l.startswith("E:")], "lintian reports errors")

    as_root = os.geteuid() == 0
    if as_root:
        # The service package alone, as on a machine without a display.
        installed = apt("install", "--no-install-recommends", deb)
        check(installed.returncode == 0, "apt-get install failed: " + installed.stdout[-2000:] + installed.stderr)
        check("systemctl enable --now quorvel" in installed.stdout + installed.stderr,
              "postinst does not say what comes next: " + installed.stdout[-1500:])
        new = re.search(r"The following NEW packages will be installed:\n((?:  .*\n)+)", installed.stdout)
        print("  apt-get install quorvel: new packages %s" % (new.group(1).split() if new else "none"))
        closure = dependency_closure("quorvel")
        qt = [p for p in closure if "qt" in p.lower()]
        check(not qt, "installing quorvel needs Qt packages: %r" % qt)
        print("  quorvel needs %d packages, none of Qt" % len(closure))
        prefix = "/"
    else:
        prefix = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, prefix], check=True)
        print("  not root: unpacked with dpkg-deb -x")
    try:
        unit_path = os.path.join(prefix, "lib/systemd/system/quorvel.service")
        unit = unit_settings(unit_path)
        workdir = prefix + unit["WorkingDirectory"]
        program = prefix + unit["ExecStart"].split()[0]
        check(unit.get("UMask") == "0027", "the unit's UMask is %r" % unit.get("UMask"))
        check(os.path.isfile(os.path.join(workdir, "Options.ini")), "no Options.ini in " + workdir)
        with open(os.path.join(workdir, "Options.ini"), encoding="latin-1") as f:
            check(";File=/var/log/quorvel/quorvel.log" in f.read().splitlines(),
                  "the sample log file is not in /var/log/quorvel")
        shown = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.strip()
        check(shown == "quorvel-console " + version, "--version shows %r" % shown)
        if shutil.which("systemd-analyze"):
            level = exposure(unit_path)
            check(level <= 2.0, "systemd-analyze security: exposure %.1f" % level)
            print("  systemd-analyze security --offline=true quorvel.service: exposure %.1f" % level)
        else:
            print("  systemd-analyze is not installed: unit not scored")
        log_dir = "/var/log/quorvel"
        if as_root:
            conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", "quorvel"],
                                       capture_output=True, text=True).stdout
            check("/etc/quorvel/Options.ini" in conffiles, "Options.ini is no conffile: %r" % conffiles)
            user = pwd.getpwnam(unit["User"])
            group = grp.getgrnam(unit["Group"])
            st = os.stat(os.path.join(workdir, "Options.ini"))
            check(st.st_mode & 0o777 == 0o640 and st.st_gid == group.gr_gid,
                  "Options.ini is %o, group %d" % (st.st_mode & 0o777, st.st_gid))
            print("  installed; Options.ini is a conffile, mode 640, group %s" % unit["Group"])
            if shutil.which("systemd-analyze"):
                verify = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True)
                check(verify.returncode == 0 and not verify.stderr.strip(),
                      "systemd-analyze verify: " + verify.stdout + verify.stderr)
                print("  systemd-analyze verify quorvel.service: no findings")
            st = os.stat(log_dir)
            check(st.st_uid == user.pw_uid and st.st_mode & 0o777 == 0o750, "%s is %o, owner %d"
                  % (log_dir, st.st_mode & 0o777, st.st_uid))

            # As the unit starts it: its user and group, its umask, its working directory.
            def preexec():
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
                os.umask(int(unit["UMask"], 8))
        else:
            preexec = None
        phone = Softphone(work)
        try:
            http_port = free_port()
            values = {("http", "port"): http_port, ("telnet", "port"): phone.port, ("telnet", "delay"): 0}
            if as_root:
                values[("log", "file")] = log_dir + "/quorvel.log"
            edit_ini(os.path.join(workdir, "Options.ini"), values, "\n")
            log = run_call([program], workdir, http_port, phone, preexec=preexec)
        finally:
            phone.stop()
        check(log[0] == "Settings read from %s/Options.ini" % unit["WorkingDirectory"], "first log line %r" % log[0])
        print("  %s started as %s in %s: one call placed" % (unit["ExecStart"], unit["User"] if as_root else "this user",
                                                             unit["WorkingDirectory"]))
        if as_root:
            st = os.stat(log_dir + "/quorvel.log")
            check(st.st_mode & 0o777 == 0o640 and st.st_uid == user.pw_uid,
                  "the log file is %o, owner %d" % (st.st_mode & 0o777, st.st_uid))
            with open(log_dir + "/quorvel.log", encoding="latin-1") as f:
                check(CALL_LINE in f.read(), "the call is not in the log file")
            print("  its log went to %s/quorvel.log, mode 640, owner %s" % (log_dir, unit["User"]))
            window = apt("install", "--no-install-recommends", window_deb)
            check(window.returncode == 0, "apt-get install quorvel-window failed: " + window.stdout[-2000:] +
                  window.stderr)
            check(os.access("/usr/bin/quorvel", os.X_OK), "quorvel-window brought no /usr/bin/quorvel")
            print("  quorvel-window installed beside it")
    finally:
        if as_root:
            apt("purge", "quorvel-window", "quorvel")
            check(not os.path.exists("/etc/quorvel") and not os.path.exists("/usr/bin/quorvel-console") and
                  not os.path.exists("/usr/bin/quorvel"), "purging left files behind")
            check(not os.path.exists("/var/log/quorvel"), "purging left /var/log/quorvel behind")
            print("  purged again, /var/log/quorvel with it")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zip-only", action="store_true")
    parser.add_argument("--deb-only", action="store_true")
    args = parser.parse_args()
    version = project_version()
    work = tempfile.mkdtemp(prefix="qv-package-")
    try:
        if not args.deb_only:
            check_zip(version, work)
        if not args.zip_only:
            check_deb(version, work)
    except CheckFailed as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("packages checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
