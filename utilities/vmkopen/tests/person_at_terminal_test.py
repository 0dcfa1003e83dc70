"""What a person meets at a terminal without a display, as an ordinary user: an open asked
to show the drive says where its files are instead of starting a file browser that cannot
show anything; a wrong password is said before the prompt comes back, and vmkrekey proves
the present password before it asks for a new one; a drive letter in use is said; a volume
made at the terminal grows as far as the wizard would let it, and a resize past a limit
names the limit; size words; the failures of a missing volume, an empty drive or a word no
program knows say what is wrong; a header changed behind the system's back is repaired
from its shadow copy when the person says yes on the terminal.

Run by root, every program runs under uid 65534 from a copy of the built programs in a
scratch folder (the build tree may sit where that uid cannot enter); run by an ordinary
user, as that user. The driver daemon is the real one, started on demand in the test's
own runtime folder.

Environment: VMK_BIN, the folder of the built programs."""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "tests"))
from stale_display import stale_display  # noqa: E402

AS_ROOT = os.geteuid() == 0
USER_ID = 65534
PASSWORD = "Person pass 7"
NEW_PASSWORD = "Person pass 8"
# Long enough for anything a loaded two-processor machine (or the sanitizer tree) does.
LIMIT = 180
# A conversation that waits this long for the next prompt has gone another way.
TALK_LIMIT = 90

PROGRAMS = ("vmkopen", "vmkmake", "vmkrekey", "vmkresize", "vmkinfo", "vmkagent", "vmkcardsrv", "vmkremove",
            "brnocknt")


def sanitizer_options(scratch):
    """The sanitizers' options for the user's programs, their suppression files copied where
    the user can read them; no leak check (a non-dumpable process refuses it to a user)."""
    out = {}
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        value = os.environ.get(name, "")
        if name == "ASAN_OPTIONS":
            value = ":".join(filter(None, (value, "detect_leaks=0")))
        parts = []
        for part in filter(None, value.split(":")):
            key, _, path = part.partition("=")
            if key == "suppressions" and os.path.isfile(path):
                copy = os.path.join(scratch, name.lower() + ".supp")
                shutil.copyfile(path, copy)
                os.chmod(copy, 0o644)
                part = "suppressions=" + copy
            parts.append(part)
        if parts:
            out[name] = ":".join(parts)
    return out


def mounted(folder):
    """Whether a file system is mounted on the folder: read from the mount table, since a
    drive folder is closed to everyone but its owner, root included."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4].encode().decode("unicode_escape") == folder for line in f)


class World:
    """A scratch folder for one test: a copy of the programs, the person's home with the
    settings, runtime and drive folders, and a file browser that notes what it is asked to
    show (first on PATH, so an open that starts one is seen)."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="vmk-person-", dir="/tmp")
        os.chmod(self.top, 0o755)
        self.uid = USER_ID if AS_ROOT else os.geteuid()
        self.install = os.path.join(self.top, "install")
        self.copy_programs()
        self.home = os.path.join(self.top, "home")
        self.config = os.path.join(self.home, "config")
        self.runtime = os.path.join(self.home, "run")
        self.drives = os.path.join(self.home, "Vellumark", "Drives")
        for folder in (self.home, self.config, self.runtime, os.path.join(self.home, "Vellumark"), self.drives):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o700)
            self.give(folder)
        self.browser_log = os.path.join(self.home, "browser.log")
        stub = os.path.join(self.top, "bin")
        os.mkdir(stub, 0o755)
        with open(os.path.join(stub, "xdg-open"), "w") as opener:
            opener.write('#!/bin/sh\necho "$1" >> "%s"\necho "xdg-open: no browser here" >&2\nexit 3\n'
                         % self.browser_log)
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        env = {k: v for k, v in os.environ.items()
               if k in ("LANG", "LC_ALL", "TERM") or k.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
        env.update(sanitizer_options(self.top))
        env.update({
            "HOME": self.home,
            "PATH": stub + ":/usr/local/bin:/usr/bin:/bin",
            "VELLUMARK_CONFIG_HOME": self.config,
            "VELLUMARK_MACHINE_CONFIG": os.path.join(self.home, "machine"),
            "VELLUMARK_RUNTIME_DIR": self.runtime,
            "VELLUMARK_DRIVES_ROOT": self.drives,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
        })
        self.env = env

    def copy_programs(self):
        source = os.environ["VMK_BIN"]
        os.mkdir(self.install, 0o755)
        for name in sorted(os.listdir(source)):
            path = os.path.join(source, name)
            if os.path.isfile(path) and (name in PROGRAMS or name.endswith(".so") or not os.access(path, os.X_OK)):
                shutil.copy(path, self.install)
                os.chmod(os.path.join(self.install, name), 0o755 if os.access(path, os.X_OK) else 0o644)

    def give(self, path):
        if AS_ROOT:
            os.chown(path, self.uid, self.uid)

    def path(self, name):
        return os.path.join(self.home, name)

    def drive(self, letter):
        return os.path.join(self.drives, letter)

    def wrap(self, args):
        program = args[0] if args[0].startswith("/") else os.path.join(self.install, args[0])
        if AS_ROOT:
            return ["/usr/bin/setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--",
                    program] + list(args[1:])
        return [program] + list(args[1:])

    def run(self, args, stdin_text="", extra_env=None):
        """A program with standard input from a pipe: (exit code, stdout, stderr)."""
        done = subprocess.run(self.wrap(args), input=stdin_text.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=dict(self.env, **(extra_env or {})), timeout=LIMIT,
                              cwd=self.home)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def converse(self, args, steps):
        """A program on a pseudo-terminal of its own: each step waits for its text to show
        after the one before and then types its answer. (exit code, what the terminal
        showed, with its line ends as "\\n")."""
        master, slave = pty.openpty()
        child = subprocess.Popen(self.wrap(args), stdin=slave, stdout=slave, stderr=slave, env=self.env,
                                 cwd=self.home, start_new_session=True,
                                 preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        shown, seen, pending = b"", 0, list(steps)
        end = time.monotonic() + TALK_LIMIT
        while time.monotonic() < end:
            if select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break  # the program ended and let go of the terminal
                if not chunk:
                    break
                shown += chunk
            elif child.poll() is not None:
                break
            while pending and pending[0][0].encode() in shown[seen:]:
                text, answer = pending.pop(0)
                seen = shown.index(text.encode(), seen) + len(text)
                os.write(master, answer.encode() + b"\n")
        try:
            code = child.wait(timeout=5 if child.poll() is None and time.monotonic() >= end else LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            code = child.wait()
        os.close(master)
        return code, shown.decode(errors="replace").replace("\r\n", "\n")

    def make_volume(self, name, *extra, size="2MB"):
        volume = self.path(name)
        code, out, err = self.run(["vmkmake", "/create=" + volume, "/size=" + size, "/quickcreate", "/silent",
                                   "/password=" + PASSWORD] + list(extra))
        assert code == 0, out + err
        return volume

    def open_silently(self, volume, letter, password=PASSWORD):
        return self.run(["vmkopen", "/map=" + volume, "/drive=" + letter, "/silent", "/password=" + password])

    def browser_asked(self):
        try:
            with open(self.browser_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def daemon_pid(self):
        try:
            with open(os.path.join(self.runtime, "brnocknt.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def write_setting(self, key, name, number):
        """A number in the user's settings file, as the programs keep it."""
        path = os.path.join(self.config, "user.reg")
        with open(path, "a") as f:
            if os.path.getsize(path) == 0:
                f.write("; Vellumark settings\n")
            f.write(f'[{key}]\n"{name}"=u32:{number}\n')
        os.chmod(path, 0o600)
        self.give(path)

    def close(self):
        if self.daemon_pid():
            self.run(["vmkopen", "/unmap=all", "/force", "/silent"])
        pid = self.daemon_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            end = time.monotonic() + LIMIT
            while time.monotonic() < end and os.path.exists(f"/proc/{pid}"):
                time.sleep(0.05)
        shutil.rmtree(self.top, ignore_errors=True)


class PersonAtTerminal(unittest.TestCase):
    def setUp(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        self.world = World()
        # The runs below really are the user's: a uid that cannot be taken fails here.
        self.assertEqual(self.world.run(["/usr/bin/id", "-u"])[:2], (0, "%d\n" % self.world.uid))

    def tearDown(self):
        self.world.close()

    def test_an_open_without_a_display_says_where_the_files_are(self):
        w = self.world
        # As after Apply in Tools & Options: every open shows its drive unless told not to.
        w.write_setting("Software\\Morvane\\Vellumark16\\VMKAGENT", "MapDlgExplore", 1)
        volume = w.make_volume("work.vmkv")
        code, out, err = w.run(["vmkopen", "/map=" + volume, "/drive=M", "/explore"], PASSWORD + "\n")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "The volume is open on M: at %s\n" % w.drive("M"))
        self.assertTrue(mounted(w.drive("M")))
        # Already open: shown again where it is, with its own code.
        code, out, err = w.run(["vmkopen", "/map=" + volume, "/explore"])
        self.assertEqual((code, out), (117, "The volume is open on M: at %s\n" % w.drive("M")), err)
        self.assertEqual(err, "vmkopen: The volume is already open. (117)\n")
        code, out, err = w.run(["vmkopen", "/unmap=M"])
        self.assertEqual((code, err), (0, ""))
        # The setting alone, with a display named that does not answer (ssh, sudo): one found
        # free and held while the program runs.
        with stale_display() as display:
            code, out, err = w.run(["vmkopen", "/map=" + volume, "/drive=N"], PASSWORD + "\n", {"DISPLAY": display})
        self.assertEqual((code, out, err), (0, "The volume is open on N: at %s\n" % w.drive("N"), ""))
        # A silent open says nothing, as before.
        code, out, err = w.run(["vmkopen", "/unmap=N"])
        self.assertEqual(code, 0, err)
        code, out, err = w.open_silently(volume, "P")
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(w.browser_asked(), [])

    def test_a_wrong_password_is_said_before_the_prompt_comes_back(self):
        w = self.world
        volume = w.make_volume("work.vmkv")
        code, shown = w.converse(["vmkopen", "/map=" + volume, "/drive=M"],
                                 [("Password: ", "not it"), ("Password: ", PASSWORD)])
        self.assertEqual(code, 0, shown)
        self.assertRegex(shown, r"Password: \nvmkopen: Incorrect password\.\n[^\n]*\nPassword: \n")
        self.assertTrue(mounted(w.drive("M")))
        self.assertEqual(w.run(["vmkopen", "/unmap=M"])[0], 0)

        # Three wrong: said after the first two, the third is the run's failure line.
        code, shown = w.converse(["vmkopen", "/map=" + volume, "/drive=M"], [("Password: ", "not it")] * 3)
        self.assertEqual(code, 142, shown)
        self.assertEqual(shown.count("Incorrect password."), 2, shown)
        self.assertRegex(shown, r"\nvmkopen: [^\n]+ \(142\)\n$")

        # vmkrekey proves the present password before it asks for a new one.
        code, shown = w.converse(["vmkrekey", "/change=" + volume],
                                 [("Present password", "not it"), ("Present password", PASSWORD),
                                  ("Enter new password", NEW_PASSWORD), ("Verify new password", NEW_PASSWORD)])
        self.assertEqual(code, 0, shown)
        said = shown.index("vmkrekey: Incorrect password.")
        self.assertLess(shown.index("Present password"), said, shown)
        self.assertLess(said, shown.index("Present password", said), shown)
        self.assertLess(shown.index("Present password", said), shown.index("Enter new password"), shown)
        # One given on the line and wrong: nothing more is asked.
        code, shown = w.converse(["vmkrekey", "/change=" + volume, "/password=" + PASSWORD], [])
        self.assertEqual(code, 142, shown)
        self.assertNotIn("new password", shown)
        self.assertEqual(w.open_silently(volume, "M", NEW_PASSWORD)[:2], (0, ""))

    def test_a_letter_in_use_is_said(self):
        w = self.world
        first = w.make_volume("first.vmkv")
        second = w.make_volume("second.vmkv")
        self.assertEqual(w.open_silently(first, "M"), (0, "", ""))
        said = "Drive M: is in use; the volume is open on D: at %s\n" % w.drive("D")
        code, out, err = w.run(["vmkopen", "/map=" + second, "/drive=M"], PASSWORD + "\n")
        self.assertEqual((code, out, err), (0, "", "vmkopen: " + said))
        self.assertTrue(mounted(w.drive("D")))
        self.assertEqual(w.run(["vmkopen", "/unmap=D"])[0], 0)
        # A silent run's script reads it on standard output as before, and on error too.
        self.assertEqual(w.open_silently(second, "M"), (0, said, "vmkopen: " + said))

    def test_a_volume_made_at_the_terminal_grows_as_the_wizard_lets_it(self):
        w = self.world
        volume = w.path("work.vmkv")
        code, out, err = w.run(["vmkmake", "/create=" + volume, "/size=50MB", "/quickcreate"], PASSWORD + "\n")
        self.assertEqual((code, err), (0, ""))

        def resize(size):
            return w.run(["vmkresize", "/expandvolume=" + volume, "/size=" + size, "/quickexpand"], PASSWORD + "\n")

        self.assertEqual(resize("60MB"), (0, "", ""))
        # Past the size range, with room enough on the host: the limit is the volume's.
        code, out, err = resize("80MB")
        self.assertEqual(code, 176, err)
        self.assertRegex(err, r"^vmkresize: [^\n]* to 64(\.\d\d)? Megabytes at most[^\n]*"
                              r"/expandableto=[^\n]* \(176\)\n$")
        self.assertEqual(resize("MAX"), (0, "", ""))
        self.assertGreater(os.path.getsize(volume), 63 * 1024 * 1024)
        # Below what its files hold: the smallest size is named.
        code, out, err = resize("100KB")
        self.assertEqual(code, 175, err)
        self.assertRegex(err, r"^vmkresize: [^\n]*cannot shrink below[^\n]* \(175\)\n$")
        # The volume still opens, at its new size.
        self.assertEqual(w.open_silently(volume, "M")[:2], (0, ""))

    def test_only_a_host_without_room_is_not_enough_space(self):
        if not AS_ROOT:
            self.skipTest("a small host file system needs root to mount")
        w = self.world
        small = w.path("small")
        os.mkdir(small)
        if subprocess.run(["/bin/mount", "-t", "tmpfs", "-o", "size=40m,mode=0700,uid=%d,gid=%d" % (w.uid, w.uid),
                           "vmk-person-small", small]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            volume = w.make_volume("small/room.vmkv", "/expandableto=256", size="20MB")
            code, out, err = w.run(["vmkresize", "/expandvolume=" + volume, "/size=200MB", "/quickexpand"],
                                   PASSWORD + "\n")
            self.assertEqual(code, 173, err)
            self.assertRegex(err, r"^vmkresize: Size is too large\. Not enough space to create file\. "
                                  r"The host drive has room for [^\n]* \(173\)\n$")
        finally:
            subprocess.run(["/bin/umount", small])

    def test_size_words(self):
        w = self.world
        sizes = {word: os.path.getsize(w.make_volume(name, size=word))
                 for name, word in (("a.vmkv", "1.5MB"), ("b.vmkv", "1536"), ("c.vmkv", "1MB"))}
        self.assertEqual(sizes["1.5MB"], sizes["1536"], sizes)
        self.assertNotEqual(sizes["1.5MB"], sizes["1MB"], sizes)
        # A word that is no size: one line, nothing asked, nothing made.
        for program, args in (("vmkmake", ["/create=" + w.path("x.vmkv")]),
                              ("vmkresize", ["/expandvolume=" + w.path("a.vmkv")])):
            with self.subTest(program):
                code, out, err = w.run([program] + args + ["/size=abc"], PASSWORD + "\n")
                self.assertEqual(code, 172, err)
                self.assertRegex(err, r"^%s: unknown size 'abc'; a size is [^\n]* \(172\)\n$" % program)
        self.assertFalse(os.path.exists(w.path("x.vmkv")))

    def test_failures_name_their_cause(self):
        w = self.world
        missing = w.path("missing.vmkv")
        cases = [
            (["vmkopen"], 110, "vmkopen: Volume filename missing. (110)\n"),
            (["vmkinfo"], 110, "vmkinfo: Volume filename missing. (110)\n"),
            (["vmkinfo", "/showvolume=" + missing], 114, "vmkinfo: Volume file not found. (114)\n"),
            (["vmkopen", "/unmap=M"], 131,
             "vmkopen: Volume is not currently open. No volume is open on drive M:. (131)\n"),
        ]
        for args, code, said in cases:
            with self.subTest(args=args):
                # vmkinfo still writes what the sheet would show (the driver's line) on
                # standard output.
                self.assertEqual(w.run(args)[::2], (code, said))
        # None of them started the driver daemon.
        self.assertFalse(os.path.exists(os.path.join(w.runtime, "brnocknt.pid")), os.listdir(w.runtime))

        volume = w.make_volume("work.vmkv")
        code, out, err = w.run(["vmkinfo", "/volume=" + volume])
        self.assertEqual((code, out), (7, ""), err)
        self.assertIn("vmkinfo: unknown keyword '/volume'; it is ignored\n", err)
        self.assertFalse(os.path.exists(os.path.join(w.runtime, "brnocknt.pid")), os.listdir(w.runtime))
        # With the daemon running and another drive open, the same.
        self.assertEqual(w.open_silently(volume, "N"), (0, "", ""))
        self.assertEqual(w.run(["vmkopen", "/unmap=M"]), (131, "", cases[-1][2]))

        # Every program names a switch it does not know, and keeps its own answer.
        for program, code in (("vmkagent", 1), ("vmkcardsrv", 2), ("vmkremove", 1)):
            with self.subTest(program):
                got, out, err = w.run([program, "/bogus"])
                self.assertEqual(got, code, err)
                self.assertRegex(err, r"^%s: unknown (keyword|switch) '/bogus'" % program)

    def test_a_changed_header_is_repaired_on_the_terminal_when_asked(self):
        w = self.world
        volume = w.make_volume("work.vmkv")
        # An open and close leaves the shadow copy of the header.
        self.assertEqual(w.open_silently(volume, "M"), (0, "", ""))
        self.assertEqual(w.run(["vmkopen", "/unmap=M"])[0], 0)
        with open(volume, "rb") as f:
            good = f.read(4096)
        damaged = bytearray(good)
        for i in range(300, 340):
            damaged[i] ^= 0xFF
        with open(volume, "r+b") as f:
            f.write(damaged)

        def header():
            with open(volume, "rb") as f:
                return f.read(4096)

        # Without a person to weigh the warning, nothing is repaired.
        code, out, err = w.run(["vmkopen", "/map=" + volume, "/drive=M"], PASSWORD + "\n")
        self.assertEqual(code, 121, err)
        code, shown = w.converse(["vmkopen", "/map=" + volume, "/drive=M", "/silent", "/password=" + PASSWORD], [])
        self.assertEqual(code, 121, shown)
        self.assertNotIn("Repair", shown)
        # Declined at the terminal: asked once, left as it is.
        code, shown = w.converse(["vmkopen", "/map=" + volume, "/drive=M"], [("Repair File?", "no")])
        self.assertEqual(code, 121, shown)
        self.assertEqual(shown.count("Repair File?"), 1, shown)
        self.assertIn("Unexplained Change to this File Detected\n%s\n" % volume, shown)
        self.assertEqual(header(), bytes(damaged))
        # Yes: the copy goes back over the header and the volume opens.
        code, shown = w.converse(["vmkopen", "/map=" + volume, "/drive=M"],
                                 [("Repair File?", "yes"), ("Password: ", PASSWORD)])
        self.assertEqual(code, 0, shown)
        self.assertEqual(header()[:300], good[:300])
        self.assertEqual(header()[300:340], good[300:340])
        self.assertTrue(mounted(w.drive("M")))


if __name__ == "__main__":
    unittest.main()
