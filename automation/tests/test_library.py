"""The library as scripts see it: registration in the classes root, creation by ProgID,
the unload count, the exports and the version block."""
import ctypes
import os
import struct
import subprocess
import unittest

import vellumarkcom
from automation_env import LIBRARY, TempHives

REGDB_E_CLASSNOTREG = 0x80040154 - (1 << 32)
CLASS_E_CLASSNOTAVAILABLE = 0x80040111 - (1 << 32)
S_OK, S_FALSE = 0, 1
PROGIDS = ["VellumarkCOM.VellumarkUtility", "VellumarkCOM.VellumarkUtility.1",
           "VellumarkCOM.VellAdmin", "VellumarkCOM.VellAdmin.1"]
UTILITY_CLSID = "{59DE35E2-8686-4243-9FD5-BFDB5AC42C5C}"
ADMIN_CLSID = "{0C2D78C3-4324-4677-AC5C-31BC1A04020E}"


class Registration(TempHives):
    def assert_not_registered(self, progid):
        with self.assertRaises(vellumarkcom.ComError) as caught:
            vellumarkcom.CreateObject(progid)
        self.assertEqual(caught.exception.hresult, REGDB_E_CLASSNOTREG)

    def test_register_create_unregister(self):
        for progid in PROGIDS:
            self.assert_not_registered(progid)
        self.assertEqual(vellumarkcom.DllRegisterServer(), S_OK)
        hive = self.machine_hive()
        for clsid in (UTILITY_CLSID, ADMIN_CLSID):
            self.assertIn("[Software\\Classes\\CLSID\\%s\\InprocServer32]\n\"\"=text:\"%s\"\n"
                          "\"ThreadingModel\"=text:\"Apartment\"" % (clsid, os.path.realpath(LIBRARY)), hive)
            self.assertIn("[Software\\Classes\\CLSID\\%s\\Programmable]" % clsid, hive)
        self.assertIn("[Software\\Classes\\VellumarkCOM.VellAdmin\\CurVer]\n\"\"=text:\"VellumarkCOM.VellAdmin.1\"", hive)
        self.assertIn("[Software\\Classes\\TypeLib\\{4BAA898C-346B-4810-A4B2-6ECEC831BC1E}\\1.0]\n"
                      "\"\"=text:\"VellumarkCOM 1.0 Type Library\"", hive)
        for progid in PROGIDS:
            obj = vellumarkcom.CreateObject(progid)
            self.assertTrue(obj.About.startswith("Vellumark COM"))
            obj.Release()

        self.assertEqual(vellumarkcom.DllUnregisterServer(), S_OK)
        for progid in PROGIDS:
            self.assert_not_registered(progid)
        hive = self.machine_hive()
        self.assertIn("[Software\\Classes\\CLSID]", hive)
        self.assertNotIn(UTILITY_CLSID, hive)
        self.assertNotIn(ADMIN_CLSID, hive)
        self.assertNotIn("VellumarkCOM.", hive)
        # Unregistering twice is no failure.
        self.assertEqual(vellumarkcom.DllUnregisterServer(), S_OK)

    def test_registration_replaces_a_stale_class_key(self):
        self.write_machine_hive("[Software\\Classes\\CLSID\\%s\\Stale]\n\"x\"=text:\"y\"\n" % UTILITY_CLSID)
        self.assertEqual(vellumarkcom.DllRegisterServer(), S_OK)
        self.assertNotIn("Stale", self.machine_hive())

    def test_server_registered_as_another_file_is_never_loaded(self):
        self.assertEqual(vellumarkcom.DllRegisterServer(), S_OK)
        other = os.path.join(self.top, "libother.so")
        open(other, "wb").write(b"not a library")
        self.write_machine_hive(self.machine_hive().replace(os.path.realpath(LIBRARY), other))
        self.assert_not_registered("VellumarkCOM.VellAdmin")
        self.assert_not_registered("VellumarkCOM.Nothing")

    def test_damaged_hive_fails_registration_and_stays(self):
        damaged = "[Software\\Classes\n garbage"
        self.write_machine_hive(damaged)
        self.assertNotEqual(vellumarkcom.DllRegisterServer(), S_OK)
        self.assertEqual(self.machine_hive(), damaged)
        self.assert_not_registered("VellumarkCOM.VellAdmin")

    def test_unload_count_follows_live_objects(self):
        vellumarkcom.DllRegisterServer()
        self.assertEqual(vellumarkcom.DllCanUnloadNow(), S_OK)
        for progid in ("VellumarkCOM.VellumarkUtility", "VellumarkCOM.VellAdmin"):
            first = vellumarkcom.CreateObject(progid)
            second = vellumarkcom.CreateObject(progid)
            self.assertEqual(vellumarkcom.DllCanUnloadNow(), S_FALSE)
            first.Release()
            self.assertEqual(vellumarkcom.DllCanUnloadNow(), S_FALSE)
            del second
            self.assertEqual(vellumarkcom.DllCanUnloadNow(), S_OK)


class EntryPoints(TempHives):
    def setUp(self):
        super().setUp()
        self.lib = ctypes.CDLL(LIBRARY)

    def test_class_objects(self):
        guid = lambda text: bytes.fromhex(  # noqa: E731
            "".join([text[1:9][i:i + 2] for i in (6, 4, 2, 0)] + [text[10:14][i:i + 2] for i in (2, 0)] +
                    [text[15:19][i:i + 2] for i in (2, 0)]) + text[20:24] + text[25:37])
        factory = bytes.fromhex("0100000000000000c000000000000046")
        self.lib.DllGetClassObject.restype = ctypes.c_int32
        self.lib.DllCanUnloadNow.restype = ctypes.c_int32
        self.assertEqual(self.lib.DllCanUnloadNow(), S_OK)
        held = []
        for clsid, expected in ((UTILITY_CLSID, S_OK), (ADMIN_CLSID, S_OK),
                                ("{00000000-0000-0000-0000-000000000001}", CLASS_E_CLASSNOTAVAILABLE)):
            out = ctypes.c_void_p()
            self.assertEqual(self.lib.DllGetClassObject(guid(clsid), factory, ctypes.byref(out)), expected, clsid)
            self.assertEqual(bool(out.value), expected == S_OK)
            if out.value:
                held.append(out.value)
        # A class object handed out holds the module until it is released.
        self.assertEqual(self.lib.DllCanUnloadNow(), S_FALSE)
        for handle in held:
            self.lib.VmkComRelease(ctypes.c_void_p(handle))
        self.assertEqual(self.lib.DllCanUnloadNow(), S_OK)

    def test_calls_checked_against_the_member_table(self):
        vellumarkcom.DllRegisterServer()
        obj = vellumarkcom.CreateObject("VellumarkCOM.VellumarkUtility")
        invoke = self.lib.VmkComInvoke
        invoke.restype = ctypes.c_int32
        Value = vellumarkcom._Value
        outs = (Value * 2)()
        handle = obj._handle
        text = Value(8, 0, ctypes.cast(ctypes.c_char_p(b"E"), ctypes.c_void_p))
        number = Value(3, 5, None)
        cases = [
            (99, 1, [], 0, 0x80020003 - (1 << 32)),         # no such DISPID
            (1, 4, [text], 0, 0x80020003 - (1 << 32)),      # About cannot be written
            (4, 1, [], 1, 0x8002000E - (1 << 32)),          # argument missing
            (4, 1, [number], 1, 0x80020005 - (1 << 32)),    # integer for a text
            (4, 1, [text], 1, S_OK),
        ]
        for dispid, kind, ins, out_count, expected in cases:
            args = (Value * max(1, len(ins)))(*ins)
            self.assertEqual(invoke(ctypes.c_void_p(handle), dispid, kind, args, len(ins), outs, out_count),
                             expected, (dispid, kind))
        obj.Release()
        # A released handle is refused, not used.
        self.assertEqual(invoke(ctypes.c_void_p(handle), 1, 2, None, 0, outs, 1), 0x80004003 - (1 << 32))
        self.assertEqual(self.lib.VmkComRelease(ctypes.c_void_p(handle)), 0)

    def test_only_the_entry_points_are_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True)
        names = {line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in "TW"}
        expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer",
                    "VmkComCreateObject", "VmkComRelease", "VmkComGetIDOfName", "VmkComMemberCount",
                    "VmkComMember", "VmkComInvoke", "VmkComSupportsErrorInfo", "VmkComGetErrorInfo",
                    "VmkComFreeText"}
        self.assertEqual(names - {"_init", "_fini"}, expected)

    def test_version_block_in_the_trailer(self):
        data = open(LIBRARY, "rb").read()
        self.assertEqual(data[-40:-32], b"VMKRES01")
        at = data.rfind(b"VMKVER01")
        self.assertGreater(at, 0)
        self.assertEqual(struct.unpack_from("<4I", data, at + 8), (3 << 16 | 4, 88 << 16, 3 << 16 | 4, 0))

    def test_error_info_support(self):
        vellumarkcom.DllRegisterServer()
        obj = vellumarkcom.CreateObject("VellumarkCOM.VellAdmin")
        ask = self.lib.VmkComSupportsErrorInfo
        ask.restype = ctypes.c_int32
        own = bytes.fromhex("04E2EA79B74C594EB8E6A1B33B036260")
        self.assertEqual(ask(ctypes.c_void_p(obj._handle), own), S_OK)
        self.assertEqual(ask(ctypes.c_void_p(obj._handle), bytes(16)), S_FALSE)


if __name__ == "__main__":
    unittest.main()
