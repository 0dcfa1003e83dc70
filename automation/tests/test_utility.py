"""The utility object from Python: the library calls through a real or broken
installation, starting programs, and the driver views with and without a real daemon."""
import ctypes
import os
import signal
import subprocess
import time
import unittest

import vellumarkcom
from automation_env import BIN, TOOLS, TempHives, set_directory

def other_library():
    """A real shared library that is not ours: the C library the tests run with."""
    out = subprocess.run(["ldd", os.path.join(BIN, "libvmkcore.so")], capture_output=True, text=True).stdout
    return next(line.split()[2] for line in out.splitlines() if line.split()[0].startswith("libc.so"))


def wait_for(path):
    for _ in range(1500):
        if os.path.exists(path):
            return
        time.sleep(0.02)
    raise AssertionError("%s never appeared" % path)


class UtilityCase(TempHives):
    def setUp(self):
        super().setUp()
        self.assertEqual(vellumarkcom.DllRegisterServer(), 0)
        self.util = vellumarkcom.CreateObject("VellumarkCOM.VellumarkUtility")
        self.addCleanup(self.util.Release)

    def set_directory(self, folder):
        set_directory(self, folder)


class LibraryCalls(UtilityCase):
    def call_all(self, volume):
        return {
            "PerformPasswordReset": self.util.PerformPasswordReset(volume, "response", "key", "New pass 1"),
            "GetPasswordResetRequest": self.util.GetPasswordResetRequest(volume),
            "PerformLocalPasswordReset": self.util.PerformLocalPasswordReset(volume, "admin", "New pass 1"),
            "GetVolumeProperties": self.util.GetVolumeProperties(volume),
        }

    def test_each_missing_piece_answers_1(self):
        def install(folder, open_program=True, core=True, core_file=None):
            os.makedirs(folder)
            if open_program:
                os.symlink(os.path.join(BIN, "vmkopen"), os.path.join(folder, "vmkopen"))
            if core:
                os.symlink(core_file or os.path.join(BIN, "libvmkcore.so"), os.path.join(folder, "libvmkcore.so"))
            return folder

        garbage = os.path.join(self.top, "garbage.so")
        with open(garbage, "wb") as f:
            f.write(b"\x7fELF but not really")
        cases = {
            "no Directory value": None,
            "relative Directory": "bin",
            "no vmkopen": install(os.path.join(self.top, "a"), open_program=False),
            "no libvmkcore.so": install(os.path.join(self.top, "b"), core=False),
            "library does not load": install(os.path.join(self.top, "c"), core_file=garbage),
            "library without the calls": install(os.path.join(self.top, "d"), core_file=other_library()),
        }
        hive = self.machine_hive()
        for name, folder in cases.items():
            with self.subTest(name):
                self.write_machine_hive(hive)
                if folder:
                    self.set_directory(folder)
                results = self.call_all(os.path.join(self.top, "none.vmkv"))
                self.assertEqual(results["PerformPasswordReset"], 1)
                self.assertEqual(results["GetPasswordResetRequest"], (1, "", ""))
                self.assertEqual(results["PerformLocalPasswordReset"], 1)
                self.assertEqual(results["GetVolumeProperties"], (1, ""))

    def test_calls_reach_the_installed_library(self):
        self.set_directory(BIN + "/")
        missing = os.path.join(self.top, "missing.vmkv")
        results = self.call_all(missing)
        # The library's own answer for a volume it cannot open.
        self.assertEqual(results["PerformLocalPasswordReset"], 2)
        self.assertEqual(results["GetVolumeProperties"], (2, ""))

        volume = os.path.join(self.top, "plain vol.vmkv")
        subprocess.run([os.path.join(TOOLS, "make_test_volume"), volume, "Old pass 1"], check=True)
        code, properties = self.util.GetVolumeProperties(volume)
        self.assertEqual(code, 0)
        subprocess.run(["xmllint", "--noout", "-"], input=properties.encode(), check=True)
        # A volume made without a brand has nothing to reset with.
        self.assertEqual(self.util.GetPasswordResetRequest(volume)[0], 3)

    def test_remote_reset_round_trip_then_the_volume_opens(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        self.set_directory(BIN)
        admin = vellumarkcom.CreateObject("VellumarkCOM.VellAdmin")
        self.addCleanup(admin.Release)
        self.assertEqual(admin.CreateBrand("Field Office", "Admin pass 9", "call 555", "notice", ""), 0)
        record = os.path.join(self.top, "brand.record")
        with open(record, "wb") as f:
            f.write(bytes.fromhex(admin.BrandFile)[::-1])
        volume = os.path.join(self.top, "Branded.vmkv")
        subprocess.run([os.path.join(TOOLS, "make_test_volume"), volume, "Old pass 1", record], check=True)

        code, request, key = self.util.GetPasswordResetRequest(volume)
        self.assertEqual(code, 0)
        self.assertTrue(key)
        admin.RemoteResetRequest = request
        admin.AdministratorPassword = "Admin pass 9"
        self.assertEqual(admin.GenerateRemoteResetResponse(), "Success")
        response = admin.RemoteResetResponse
        self.assertEqual(self.util.PerformPasswordReset(volume, response, key, "New pass 22"), 0)

        env = dict(os.environ)
        daemon = subprocess.Popen([os.path.join(BIN, "brnocknt")], env=env)
        vmkopen = os.path.join(BIN, "vmkopen")

        def stop():
            subprocess.run([vmkopen, "/unmap=all", "/force", "/silent"], env=env)
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(60)
        self.addCleanup(stop)
        wait_for(os.path.join(self.top, "runtime", "dev", "Brennock0"))
        opened = lambda password: subprocess.run(  # noqa: E731
            [vmkopen, "/map=" + volume, "/drive=R", "/password=" + password, "/silent"], env=env).returncode
        self.assertNotEqual(opened("Old pass 1"), 0)
        self.assertEqual(opened("New pass 22"), 0)


class Programs(UtilityCase):
    def test_exit_codes_and_start_failures(self):
        out = os.path.join(self.top, "pwd.txt")
        cases = [
            ("/bin/sh", '-c "exit 7"', "", True, 7),
            ("/bin/sh", '-c "pwd > \'%s\'"' % out, self.top, True, 0),
            (os.path.join(self.top, "no-such-program"), "", "", True, 2),
            (os.path.join(self.top, "no-such-program"), "", "", False, 2),
        ]
        for app, line, folder, wait, expected in cases:
            with self.subTest(app=app, line=line, wait=wait):
                self.assertEqual(self.util.ExecuteProgram(app, line, folder, wait), expected)
        self.assertEqual(open(out).read().strip(), os.path.realpath(self.top))

    def test_no_wait_returns_while_the_program_runs(self):
        # Only the automation true (-1) waits: false and any other non-zero value do not.
        for wait in (0, 1):
            with self.subTest(wait=wait):
                gate = os.path.join(self.top, "gate%d" % wait)
                done = os.path.join(self.top, "done%d" % wait)
                os.mkfifo(gate)
                script = 'read x < \'%s\'; echo finished > \'%s\'; exit 5' % (gate, done)
                self.assertEqual(self.execute_raw("/bin/sh", '-c "%s"' % script, wait), 0)
                # The program is still blocked on the gate: it has not finished.
                self.assertFalse(os.path.exists(done))
                with open(gate, "w") as g:
                    g.write("go\n")
                wait_for(done)
                for _ in range(500):
                    with open(done) as f:
                        if f.read() == "finished\n":
                            break
                    time.sleep(0.02)
                with open(done) as f:
                    self.assertEqual(f.read(), "finished\n")

    def execute_raw(self, app, line, wait):
        """ExecuteProgram with the boolean's exact value, as a script of another language
        may pass it."""
        lib = vellumarkcom._lib
        Value = vellumarkcom._Value
        keep = [ctypes.create_string_buffer(t.encode()) for t in (app, line, "")]
        ins = (Value * 4)(*[Value(8, 0, ctypes.cast(b, ctypes.c_void_p)) for b in keep], Value(11, wait, None))
        outs = (Value * 1)()
        self.assertEqual(lib.VmkComInvoke(self.util._handle, 5, 1, ins, 4, outs, 1), 0)
        return outs[0].number


class DriverViews(UtilityCase):
    def test_without_a_driver(self):
        self.assertEqual(self.util.DriverVersion, "0.0.0")
        self.assertEqual(self.util.MappedDriveLetters, "")
        for drive in ("E", "e:\\", ""):
            self.assertEqual(self.util.GetVolumeFilepathFromDriveLetter(drive), "")

    def test_with_the_real_daemon(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        env = dict(os.environ)
        daemon = subprocess.Popen([os.path.join(BIN, "brnocknt")], env=env)

        def stop():
            subprocess.run([os.path.join(BIN, "vmkopen"), "/unmap=all", "/force", "/silent"], env=env)
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(60)
        self.addCleanup(stop)
        wait_for(os.path.join(self.top, "runtime", "dev", "Brennock0"))
        self.assertNotEqual(self.util.DriverVersion, "0.0.0")
        self.assertRegex(self.util.DriverVersion, r"^\d+\.\d\d\.\d\d\d$")
        self.assertEqual(self.util.MappedDriveLetters, "")

        # Upper case in the file name is kept: another case names another file here.
        volume = os.path.join(self.top, "My Volume.vmkv")
        subprocess.run([os.path.join(TOOLS, "make_test_volume"), volume, "Open Sesame 7"], check=True)
        subprocess.run([os.path.join(BIN, "vmkopen"), "/map=" + volume, "/drive=M", "/password=Open Sesame 7",
                        "/silent"], env=env, check=True)
        self.assertEqual(self.util.MappedDriveLetters, "M")
        for drive in ("M", "m:\\", "m"):
            self.assertEqual(self.util.GetVolumeFilepathFromDriveLetter(drive), volume)
        self.assertEqual(self.util.GetVolumeFilepathFromDriveLetter("N"), "")


if __name__ == "__main__":
    unittest.main()
