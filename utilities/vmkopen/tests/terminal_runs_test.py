"""The utilities run at a terminal without a display: passwords typed on a pseudo-terminal
or piped in, misspelt keywords and values named, quiet success and one-line failures.

Runs the built programs against the real driver daemon, with settings, runtime folder and
drive folders in a temp folder. The programs' paths come from the environment
(VMKOPEN, VMKMAKE, VMKREKEY, BRNOCKNT)."""

import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

PASSWORD = "Terminal Secret 9"
NEW_PASSWORD = "Another Secret 4"


def program(name):
    return os.environ[name]


class TerminalWorld:
    """A private folder for one test and the environment the programs run in."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="vmk-terminal-")
        self.runtime = os.path.join(self.top, "runtime")
        self.drives = os.path.join(self.top, "drives")
        for folder in (self.runtime, self.drives, os.path.join(self.top, "config"),
                       os.path.join(self.top, "machine"), os.path.join(self.top, "home")):
            os.makedirs(folder, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VELLUMARK_", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                    "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"))}
        env.update({
            "VELLUMARK_CONFIG_HOME": os.path.join(self.top, "config"),
            "VELLUMARK_MACHINE_CONFIG": os.path.join(self.top, "machine"),
            "VELLUMARK_RUNTIME_DIR": self.runtime,
            "VELLUMARK_DRIVES_ROOT": self.drives,
            "HOME": os.path.join(self.top, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.top, "home", ".config"),
        })
        self.env = env

    def path(self, name):
        return os.path.join(self.top, name)

    def run(self, args, stdin_text=None, timeout=120):
        """Runs a program with standard input from a pipe: (exit code, stdout, stderr)."""
        done = subprocess.run(args, input=(stdin_text or "").encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.env, timeout=timeout)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def run_on_terminal(self, args, answers, timeout=120):
        """Runs a program on a pseudo-terminal (standard input and error), typing each answer
        after the prompt that asks for it: (exit code, everything the terminal showed)."""
        master, slave = pty.openpty()
        child = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=self.env,
                                 start_new_session=True)
        os.close(slave)
        shown = b""
        pending = list(answers)
        asked = 0
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break  # the program ended and closed the terminal
                if not chunk:
                    break
                shown += chunk
                # One answer per prompt, typed once the prompt has been shown.
                while pending and shown.count(b"assword") > asked:
                    asked += 1
                    os.write(master, pending.pop(0).encode() + b"\n")
            elif child.poll() is not None:
                break
        try:
            code = child.wait(timeout=max(1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            code = child.wait()
        os.close(master)
        return code, shown.decode(errors="replace")

    def is_mounted(self, letter):
        folder = os.path.join(self.drives, letter)
        return os.path.ismount(folder)

    def daemon_pid(self):
        try:
            with open(os.path.join(self.runtime, "brnocknt.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def close(self):
        self.run([program("VMKOPEN"), "/unmap=all", "/force", "/silent"])
        # The daemon is stopped by its own pid file, as docs/drive-folders.md tells a person to.
        pid = self.daemon_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            end = time.monotonic() + 60
            while time.monotonic() < end and os.path.exists("/proc/%d" % pid):
                time.sleep(0.05)
        shutil.rmtree(self.top, ignore_errors=True)


class TerminalRuns(unittest.TestCase):
    def setUp(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        self.world = TerminalWorld()
        self.volume = self.world.path("work volume.vmkv")

    def tearDown(self):
        self.world.close()

    def make_volume(self):
        code, out, err = self.world.run(
            [program("VMKMAKE"), "/create=" + self.volume, "/size=2MB", "/quickcreate", "/silent",
             "/password=" + PASSWORD])
        self.assertEqual(code, 0, out + err)

    def test_passwords_piped_in_create_open_rekey_and_close_quietly(self):
        # A new password from a pipe is given once; a misspelt keyword and an unknown value
        # are named with the default taken, and the volume is made all the same.
        code, out, err = self.world.run(
            [program("VMKMAKE"), "/create=" + self.volume, "/size=2MB", "/quickcreate", "/expandableto=0",
             "/encryption=AES-256", "/filesytem=FAT16"], PASSWORD + "\n")
        self.assertEqual(code, 0, err)
        self.assertIn("vmkmake: unknown encryption 'AES-256'; using ", err)
        self.assertIn("vmkmake: unknown keyword '/filesytem'; it is ignored", err)
        self.assertNotIn(PASSWORD, out + err)
        self.assertTrue(os.path.isfile(self.volume))

        # Open and close: success says nothing on standard error.
        code, out, err = self.world.run([program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"],
                                        PASSWORD + "\r\n")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(self.world.is_mounted("Q"))
        code, out, err = self.world.run([program("VMKOPEN"), "/unmap=Q"])
        self.assertEqual((code, err), (0, ""))
        self.assertFalse(self.world.is_mounted("Q"))

        # The present password, then the new one, one line each.
        code, out, err = self.world.run([program("VMKREKEY"), "/change=" + self.volume],
                                        PASSWORD + "\n" + NEW_PASSWORD + "\n")
        self.assertEqual((code, err), (0, ""))

        # A wrong password stays wrong through the retries instead of turning "missing",
        # and the failure is one line with its code.
        code, out, err = self.world.run([program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"],
                                        PASSWORD + "\n")
        self.assertEqual(code, 142, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertRegex(err, r"^vmkopen: .+ \(142\)\n$")
        self.assertFalse(self.world.is_mounted("Q"))

        # Nothing piped in is a missing password, not a hang.
        code, out, err = self.world.run([program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"], "")
        self.assertEqual(code, 140, err)
        self.assertEqual(err, "vmkopen: Password missing. (140)\n")

        code, out, err = self.world.run([program("VMKOPEN"), "/map=" + self.volume, "/drive=R"],
                                        NEW_PASSWORD + "\n")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(self.world.is_mounted("R"))

    def test_passwords_typed_on_a_terminal_are_not_echoed(self):
        self.make_volume()
        code, shown = self.world.run_on_terminal(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"], [PASSWORD])
        self.assertEqual(code, 0, shown)
        self.assertIn("Password: ", shown)
        self.assertNotIn(PASSWORD, shown)
        self.assertTrue(self.world.is_mounted("Q"))
        # The terminal has its echo back: the next program's output is as before.
        code, shown = self.world.run_on_terminal([program("VMKOPEN"), "/unmap=Q"], [])
        self.assertEqual(code, 0, shown)

        # A new password twice; two different answers change nothing.
        code, shown = self.world.run_on_terminal(
            [program("VMKREKEY"), "/change=" + self.volume], [PASSWORD, NEW_PASSWORD, "not the same"])
        self.assertEqual(code, 144, shown)
        self.assertIn("Verify new password: ", shown)
        code, shown = self.world.run_on_terminal(
            [program("VMKREKEY"), "/change=" + self.volume], [PASSWORD, NEW_PASSWORD, NEW_PASSWORD])
        self.assertEqual(code, 0, shown)
        for secret in (PASSWORD, NEW_PASSWORD):
            self.assertNotIn(secret, shown)
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/password=" + NEW_PASSWORD])
        self.assertEqual((code, err), (0, ""))

    def test_silent_runs_never_read_a_password(self):
        self.make_volume()
        code, out, err = self.world.run([program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent"],
                                        PASSWORD + "\n")
        self.assertEqual(code, 140, err)
        self.assertFalse(self.world.is_mounted("Q"))

    def test_unknown_keywords_are_named_and_never_open_the_last_volume(self):
        self.make_volume()
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/password=" + PASSWORD])
        self.assertEqual((code, err), (0, ""))
        code, out, err = self.world.run([program("VMKOPEN"), "/unmap=Q", "/silent"])
        self.assertEqual((code, err), (0, ""))

        # "/close" is no keyword: without /MAP or /UNMAP the run would open the volume used
        # last, which is not what was asked.
        code, out, err = self.world.run([program("VMKOPEN"), "/close=Q", "/silent"])
        self.assertEqual(code, 7, err)
        self.assertIn("vmkopen: unknown keyword '/close'; it is ignored", err)
        self.assertEqual(os.listdir(self.world.drives), [])

        # "--" words are not keywords; their values are never shown.
        code, out, err = self.world.run([program("VMKOPEN"), "--unmap=Q", "--silent", "--password=" + PASSWORD])
        self.assertEqual(code, 7, err)
        for word in ("'--unmap'", "'--silent'", "'--password'"):
            self.assertIn(word, err)
        self.assertNotIn(PASSWORD, err)
        # Nor is a password written without "=".
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/password", PASSWORD])
        self.assertEqual(code, 140, err)
        self.assertNotIn(PASSWORD, err)

        # A yes/no keyword with a value that is neither: named, and its default kept.
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/password=" + PASSWORD,
             "/readonly=maybe"])
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "vmkopen: unknown value 'maybe' for /READONLY; using no\n")

    def test_failures_say_why_in_one_line(self):
        self.make_volume()
        missing = self.world.path("no such volume.vmkv")
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + missing, "/drive=Q", "/silent", "/password=x"])
        self.assertEqual(err, "vmkopen: Volume file not found. (%d)\n" % code)
        code, out, err = self.world.run(
            [program("VMKREKEY"), "/change=" + missing, "/silent", "/password=x", "/newpassword=y"])
        self.assertEqual(err, "vmkrekey: Volume file not found. (%d)\n" % code)

        # A close refused for an open file keeps its code and says what to do.
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/password=" + PASSWORD])
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.world.drives, "Q", "held.txt"), "w") as held:
            held.write("kept open")
            held.flush()
            code, out, err = self.world.run([program("VMKOPEN"), "/unmap=Q"])
            self.assertEqual(code, 2, err)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn("open", err)
            self.assertIn("/force", err)
            self.assertTrue(self.world.is_mounted("Q"))

    def test_daemon_help_starts_nothing(self):
        for name in ("BRNOCKNT", "BRNOCK95"):
            started = time.monotonic()
            code, out, err = self.world.run([program(name), "--help"], timeout=10)
            self.assertEqual(code, 0, err)
            self.assertTrue(out.startswith("Usage: "), out)
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(os.listdir(self.world.runtime), [])
            self.assertEqual(os.listdir(self.world.drives), [])


if __name__ == "__main__":
    unittest.main()
