"""The programs as a person meets them without a desktop: a display named in the environment
that does not answer (ssh, sudo) is no display; the terminal create of the README; Ctrl-C or
SIGTERM at a password prompt cancels with the terminal given back; an open without a
display starts no file browser.

Runs the built programs against the real driver daemon, with settings, runtime folder and
drive folders in a temp folder (TerminalWorld). The programs' paths come from the
environment (VMKOPEN, VMKMAKE, VMKREKEY, VMKRESIZE, VMKINFO, VMKAGENT, VMKWATCH, VMKREMOVE,
VMKLIVERY, ROLLOUTAID, BRNOCKNT)."""

import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

from terminal_runs_test import NEW_PASSWORD, PASSWORD, TerminalWorld, program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "platform", "tests"))
from stale_display import stale_display  # noqa: E402

# Limits for what should happen at once; only a failing run waits them out.
LIMIT = 120


class Unattended(unittest.TestCase):
    def setUp(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        self.world = TerminalWorld()
        self.volume = self.world.path("work volume.vmkv")

    def tearDown(self):
        self.world.close()

    def make_volume(self, path=None):
        code, out, err = self.world.run(
            [program("VMKMAKE"), "/create=" + (path or self.volume), "/size=2MB", "/quickcreate", "/silent",
             "/password=" + PASSWORD])
        self.assertEqual(code, 0, out + err)

    def run_with_env(self, args, extra_env, stdin_text=""):
        env = dict(self.world.env)
        env.update(extra_env)
        done = subprocess.run(args, input=stdin_text.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=LIMIT)
        return done.returncode, done.stderr.decode(errors="replace")

    def test_a_display_that_does_not_answer_is_no_display(self):
        self.make_volume()
        # The session's runtime folder, where no Wayland compositor listens.
        runtime = self.world.path("xdg-runtime")
        os.makedirs(runtime, mode=0o700)
        self.world.env["XDG_RUNTIME_DIR"] = runtime
        # An X display found free and held, where nothing answers while the test runs.
        display = self.enterContext(stale_display())
        unanswered = [
            {"DISPLAY": display},
            {"WAYLAND_DISPLAY": "wayland-9"},
            {"DISPLAY": display, "WAYLAND_DISPLAY": "wayland-9"},
            {"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"},
        ]
        # Each run as it goes without any display: the terminal's way, its code and its lines.
        runs = [
            ("vmkinfo", [program("VMKINFO"), "/showvolume=" + self.volume], ""),
            ("vmkopen", [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"], "not the password\n"),
            ("vmkrekey", [program("VMKREKEY"), "/change=" + self.volume], "not the password\n"),
            ("vmkresize", [program("VMKRESIZE"), "/expandvolume=" + self.volume, "/size=3MB"], "not the password\n"),
            ("vmkmake", [program("VMKMAKE"), "/create=" + self.volume, "/size=2MB"], PASSWORD + "\n"),
            ("vmkagent", [program("VMKAGENT")], ""),
            ("vmkwatch", [program("VMKWATCH")], ""),
            ("vmkremove", [program("VMKREMOVE")], ""),
            ("vmklivery", [program("VMKLIVERY")], ""),
            ("rolloutaid", [program("ROLLOUTAID")], ""),
        ]
        for name, args, stdin_text in runs:
            expected = self.run_with_env(args, {}, stdin_text)
            self.assertGreaterEqual(expected[0], 0, "%s without a display: %r" % (name, expected))
            for variables in unanswered:
                with self.subTest(program=name, environment=variables):
                    got = self.run_with_env(args, variables, stdin_text)
                    self.assertEqual(got, expected)
        self.assertFalse(self.world.is_mounted("Q"))

    def test_the_terminal_create_of_the_readme(self):
        # Without /expandableto: the size range the wizard would give the size.
        piped = self.world.path("piped.vmkv")
        code, out, err = self.world.run([program("VMKMAKE"), "/create=" + piped, "/size=20MB"],
                                        PASSWORD + "\n" + PASSWORD + "\n")
        self.assertEqual((code, err), (0, ""))
        typed = self.world.path("typed.vmkv")
        code, shown = self.world.run_on_terminal([program("VMKMAKE"), "/create=" + typed, "/size=2MB"],
                                                 [NEW_PASSWORD, NEW_PASSWORD])
        self.assertEqual(code, 0, shown)
        self.assertNotIn(NEW_PASSWORD, shown)
        for path, password, letter in ((piped, PASSWORD, "P"), (typed, NEW_PASSWORD, "T")):
            code, out, err = self.world.run(
                [program("VMKOPEN"), "/map=" + path, "/drive=" + letter, "/silent", "/password=" + password])
            self.assertEqual((code, err), (0, ""))
            self.assertTrue(self.world.is_mounted(letter))

    def run_and_stop_at_prompt(self, args, answers, stop):
        """Runs a program on a pseudo-terminal that is its controlling terminal, types the
        answers, and at the next password prompt stops it: "ctrl-c" types the interrupt
        character, a signal number is sent to the program. (exit code, echo on afterwards,
        what the terminal showed). A program that goes on reading after the stop is killed
        at the limit."""
        master, slave = pty.openpty()
        child = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=self.world.env,
                                 start_new_session=True,
                                 preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        shown = b""
        pending = list(answers)
        asked = 0
        stopped = False
        end = time.monotonic() + LIMIT
        while time.monotonic() < end and child.poll() is None:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    shown += os.read(master, 4096)
                except OSError:
                    break
            while shown.count(b"assword") > asked:
                asked += 1
                if pending:
                    os.write(master, pending.pop(0).encode() + b"\n")
                elif not stopped:
                    stopped = True
                    end = min(end, time.monotonic() + LIMIT / 4)
                    if stop == "ctrl-c":
                        os.write(master, b"\x03")
                    else:
                        os.kill(child.pid, stop)
        try:
            code = child.wait(timeout=max(1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            code = child.wait()
        try:
            while select.select([master], [], [], 0.2)[0]:
                shown += os.read(master, 4096)
        except OSError:
            pass
        echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(slave)
        os.close(master)
        return code, echo, shown.decode(errors="replace")

    def test_a_stop_at_a_password_prompt_cancels_with_the_terminal_given_back(self):
        self.make_volume()
        new_file = self.world.path("new.vmkv")
        cases = [
            ("vmkmake, first prompt", [program("VMKMAKE"), "/create=" + new_file, "/size=2MB", "/expandableto=0"], []),
            ("vmkmake, at the verification",
             [program("VMKMAKE"), "/create=" + new_file, "/size=2MB", "/expandableto=0"], [PASSWORD]),
            ("vmkopen", [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"], []),
            ("vmkrekey, at the new password", [program("VMKREKEY"), "/change=" + self.volume], [PASSWORD]),
            ("vmkresize", [program("VMKRESIZE"), "/expandvolume=" + self.volume, "/size=3MB"], []),
        ]
        for what, args, answers in cases:
            for stop in ("ctrl-c", signal.SIGTERM):
                with self.subTest(what, stop=stop):
                    code, echo, shown = self.run_and_stop_at_prompt(args, answers, stop)
                    self.assertEqual(code, 2, shown)
                    self.assertTrue(echo, "echo stays off after: " + shown)
                    self.assertNotIn(PASSWORD, shown)
                    self.assertFalse(os.path.exists(new_file))
                    self.assertFalse(self.world.is_mounted("Q"))
        # Nothing was changed: the volume opens with its old password at its old size.
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/password=" + PASSWORD])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(os.path.getsize(self.volume) // (1024 * 1024), 2)

    def test_opens_without_a_display_start_no_file_browser(self):
        self.make_volume()
        # A file browser of our own along PATH, which notes every folder it is asked to show.
        bin_folder = self.world.path("bin")
        os.makedirs(bin_folder)
        shown_log = self.world.path("browser.log")
        with open(os.path.join(bin_folder, "xdg-open"), "w") as opener:
            opener.write('#!/bin/sh\necho "$1" >> "%s"\n' % shown_log)
        os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
        self.world.env["PATH"] = bin_folder + ":/usr/bin:/bin"

        def shown():
            try:
                with open(shown_log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q", "/silent", "/explore", "/password=" + PASSWORD])
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertTrue(self.world.is_mounted("Q"))
        # Already open: a silent run does not show it either.
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + self.volume, "/silent", "/explore", "/password=" + PASSWORD])
        self.assertEqual((code, out), (117, ""), err)
        # Without /silent but with no display either, nothing could show the drive: the run
        # says where it is.
        code, out, err = self.world.run([program("VMKOPEN"), "/map=" + self.volume, "/explore"])
        self.assertEqual((code, out), (117, "The volume is open on Q: at %s\n" % os.path.join(self.world.drives, "Q")),
                         err)
        self.assertEqual(shown(), [])


if __name__ == "__main__":
    unittest.main()
