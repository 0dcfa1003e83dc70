"""What the utilities do with a password beyond using it: one longer than the limit is
refused as invalid by every program, never cut to another password; and a program killed
while it holds one leaves no core file behind.

Runs the built programs (paths from VMKOPEN, VMKMAKE, VMKREKEY, VMKRESIZE, BRNOCKNT) with
the private folders of terminal_runs_test."""

import os
import pty
import resource
import select
import signal
import subprocess
import tempfile
import time
import unittest

from terminal_runs_test import PASSWORD, TerminalWorld, program

LIMIT = 255


class Secrets(unittest.TestCase):
    def setUp(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        self.world = TerminalWorld()
        self.volume = self.world.path("secret volume.vmkv")
        code, out, err = self.world.run(
            [program("VMKMAKE"), "/create=" + self.volume, "/size=2MB", "/quickcreate", "/silent",
             "/password=" + PASSWORD])
        self.assertEqual(code, 0, out + err)

    def tearDown(self):
        self.world.close()

    def test_overlong_password_is_invalid_everywhere(self):
        # Cut to the limit, the first 255 characters would be tried as the password; a
        # volume whose password they are shows whether that happened.
        cut = ("%s %s " % (PASSWORD, "x" * 300))[:LIMIT]
        cut_volume = self.world.path("cut.vmkv")
        code, out, err = self.world.run(
            [program("VMKMAKE"), "/create=" + cut_volume, "/size=2MB", "/quickcreate", "/silent",
             "/password=" + cut])
        self.assertEqual(code, 0, out + err)
        overlong = cut + "y"
        runs = [
            ("vmkmake", [program("VMKMAKE"), "/create=" + self.world.path("new.vmkv"), "/size=2MB",
                         "/quickcreate", "/silent", "/password=" + overlong], None),
            ("vmkopen given", [program("VMKOPEN"), "/map=" + cut_volume, "/drive=Q", "/silent",
                               "/password=" + overlong], None),
            ("vmkopen piped", [program("VMKOPEN"), "/map=" + cut_volume, "/drive=Q"], overlong + "\n"),
            # An old password that no volume can have is simply wrong (142); a new one too
            # long is refused as such.
            ("vmkrekey", [program("VMKREKEY"), "/change=" + cut_volume, "/silent",
                          "/password=" + cut, "/newpassword=" + overlong], None),
            ("vmkresize", [program("VMKRESIZE"), "/expandvolume=" + cut_volume, "/size=3MB",
                           "/quickexpand", "/silent", "/password=" + overlong], None),
        ]
        for name, args, piped in runs:
            with self.subTest(name):
                code, out, err = self.world.run(args, piped)
                opened = self.world.is_mounted("Q")
                if opened:
                    self.world.run([program("VMKOPEN"), "/unmap=Q", "/silent"])
                self.assertEqual(code, 141, out + err)
                self.assertFalse(opened, "opened with the password cut to %d characters" % LIMIT)
        # The volume is as it was: its own password still opens it.
        code, out, err = self.world.run(
            [program("VMKOPEN"), "/map=" + cut_volume, "/drive=Q", "/silent", "/password=" + cut])
        self.assertEqual(code, 0, out + err)

    def test_killed_at_a_prompt_no_core_file_holds_the_password(self):
        # Each program stopped at a prompt after the password before it was typed: it then
        # holds that password (and vmkrekey the volume's key too).
        runs = [
            ("vmkmake", [program("VMKMAKE"), "/create=" + self.world.path("new.vmkv"), "/size=2MB",
                         "/quickcreate", "/expandableto=0"], 2),
            ("vmkrekey", [program("VMKREKEY"), "/change=" + self.volume], 2),
            ("vmkopen", [program("VMKOPEN"), "/map=" + self.volume, "/drive=Q"], 1),
        ]
        for name, args, prompt in runs:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.world.top, prefix="cwd-")
                pid, status, limits = self.kill_at_prompt(args, prompt, folder)
                self.assertTrue(os.WIFSIGNALED(status), "%s ended before it was killed" % name)
                self.assertRegex(limits, r"Max core file size\s+0\s+0\s")
                self.assertFalse(os.WCOREDUMP(status), "%s dumped core" % name)
                for left in os.listdir(folder):
                    with open(os.path.join(folder, left), "rb") as f:
                        self.assertNotIn(PASSWORD.encode(), f.read(), "in %s" % left)
                self.assertEqual(os.listdir(folder), [])

    def kill_at_prompt(self, args, prompt, folder, timeout=120):
        """Runs the program on a pseudo-terminal in folder, core files allowed as far as the
        system lets a program allow them; types the password at each prompt before the
        numbered one, then sends SIGABRT. (pid, wait status, its /proc limits while it ran)."""
        def allow_core():
            soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        master, slave = pty.openpty()
        child = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=self.world.env,
                                 cwd=folder, start_new_session=True, preexec_fn=allow_core)
        os.close(slave)
        shown = b""
        limits = None
        end = time.monotonic() + timeout
        try:
            while limits is None and time.monotonic() < end:
                ready, _, _ = select.select([master], [], [], 0.2)
                if not ready:
                    continue
                try:
                    shown += os.read(master, 4096)
                except OSError:
                    break  # it ended
                if not shown.endswith(b": "):
                    continue
                if shown.count(b"assword") >= prompt:
                    with open("/proc/%d/limits" % child.pid) as f:
                        limits = f.read()
                else:
                    os.write(master, PASSWORD.encode() + b"\n")
                    shown += b"\n"
            self.assertIsNotNone(limits, "never reached its prompt: %r" % shown)
            os.kill(child.pid, signal.SIGABRT)
            _, status = os.waitpid(child.pid, 0)
            child.returncode = -1
        finally:
            if child.returncode is None:
                child.kill()
                child.wait()
            os.close(master)
        return child.pid, status, limits


if __name__ == "__main__":
    unittest.main()
