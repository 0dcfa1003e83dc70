"""The administration object's smart-card members against the real token server, with
SoftHSM2 as the chosen PKCS #11 library: volume entries, the administrator's key kept on
the token, and the "Smartcards" document. Each case runs again in a session bus of its own,
where the bus starts the server."""
import datetime
import functools
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

import vellumarkcom
from automation_env import BIN, ROOT_KEY, TOOLS, TempHives, make_volume, set_directory

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
USER_PIN = "5678"
SERVER = os.path.join(BIN, "vmkcardsrv")
SOURCE = "VellumarkCOM.VellAdmin"
PASSWORD = "Admin pass 9"
INNER = "VMK_CARD_INNER"
DEVICE_PKCS11 = 4


def inner():
    return os.environ.get(INNER) == "1"


def in_session(case):
    """Outside: runs this very case under dbus-run-session, in the folders and with the token
    set up here, and takes its verdict. Inside: runs the case."""
    @functools.wraps(case)
    def run(self):
        if inner():
            return case(self)
        env = dict(os.environ, VMK_CARD_INNER="1", VMK_SESSION_TOP=self.top, HOME=self.top,
                   XDG_DATA_HOME=os.path.join(self.top, "data"), XDG_CONFIG_HOME=os.path.join(self.top, "config"))
        name = "%s.%s.%s" % (type(self).__module__, type(self).__name__, case.__name__)
        # A bus of the session's own: only its services folder, never one of the machine's.
        bus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "on-own-session-bus")
        done = subprocess.run([bus, "--services", os.path.join(self.top, "data", "dbus-1", "services"), "--",
                               sys.executable, "-m", "unittest", "-v", name],
                              env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # Ran, and not skipped inside.
        self.assertRegex(done.stderr, r"\nRan 1 test in .*\n\nOK\n", done.stderr)
    return run


def server_call(member, *arguments):
    """A member of the token server through dbus-send; its printed reply."""
    return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.vellumark.VmkCardSrv",
                           "/org/vellumark/VmkCardSrv", "org.vellumark.IVmkCardSrv." + member] + list(arguments),
                          capture_output=True, text=True, check=True).stdout


def pkcs11_objects():
    """The token's data objects as pkcs11-tool lists them, logged in."""
    return subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--login", "--pin", USER_PIN, "--list-objects",
                           "--type", "data"], capture_output=True, text=True, check=True).stdout


def xpath(document, expression):
    """xmllint's answer for the expression on the document text."""
    return subprocess.run(["xmllint", "--xpath", expression, "-"], input=document, capture_output=True, text=True,
                          check=True).stdout.strip()


def reversed_hex(data):
    return data[::-1].hex().upper()


def key_record(tag=b"SmartcardPrivateKey", version=1, size=796, length=796):
    """A private-key record of the card layout with the given head, cut to length bytes."""
    record = bytearray(796)
    record[0:len(tag)] = tag
    struct.pack_into("<II", record, 32, version, size)
    record[40:52] = b"Damaged Grp\0"
    record[120:132] = b"Damaged Key\0"
    return bytes(record[:length])


class TokenCase(TempHives):
    """Outside: the temp installation with SoftHSM2 (user PIN 5678) as the configured device.
    Inside: the library and the server registered, the server bound to SoftHSM2 and logged
    in by a client of its own, as its PIN dialog would."""

    def setUp(self):
        if inner():
            self.top = os.environ["VMK_SESSION_TOP"]
            self.assertEqual(vellumarkcom.DllRegisterServer(), 0)
            subprocess.run([SERVER, "/RegServer"], check=True, capture_output=True)
            self.addCleanup(self.stop_server)
            self.assertIn("int32 0", server_call("SetDevice", "string:" + SOFTHSM.lower(), "string:" + SOFTHSM,
                                                 "string:", "int32:204"))
            self.assertIn("int32 0", server_call("Login", "string:" + USER_PIN))
            return
        for tool in ("dbus-run-session", "dbus-send", "softhsm2-util", "pkcs11-tool", "xmllint"):
            if not shutil.which(tool):
                self.skipTest(tool + " needed")
        if not os.path.exists(SOFTHSM):
            self.skipTest("SoftHSM2 needed")
        super().setUp()
        saved = os.environ.get("SOFTHSM2_CONF")
        self.addCleanup(lambda: os.environ.__setitem__("SOFTHSM2_CONF", saved) if saved is not None
                        else os.environ.pop("SOFTHSM2_CONF", None))
        tokens = os.path.join(self.top, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(self.top, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        os.environ["SOFTHSM2_CONF"] = conf
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "vmk admin", "--so-pin", "1234",
                        "--pin", USER_PIN], check=True, capture_output=True)
        with open(os.path.join(self.top, "user", "user.reg"), "w", encoding="utf-8") as f:
            f.write('[%s]\n"ExternalSecurityDevice"=text:"%d"\n\n[%s\\VmkCardSrv]\n"PKCS11Library"=text:"%s"\n'
                    % (ROOT_KEY, DEVICE_PKCS11, ROOT_KEY, SOFTHSM))

    def stop_server(self):
        subprocess.run([SERVER, "/UnregServer"], capture_output=True)
        subprocess.run([SERVER, "/Stop"], capture_output=True)
        for _ in range(50):
            owned = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.vellumark.VmkCardSrv"], capture_output=True, text=True).stdout
            if "boolean false" in owned:
                return
            time.sleep(0.1)

    def new(self):
        obj = vellumarkcom.CreateObject(SOURCE)
        self.addCleanup(obj.Release)
        return obj

    def branded(self):
        """A new object with a new brand, and the brand's record in a file."""
        admin = self.new()
        self.assertEqual(admin.CreateBrand("Field Office", PASSWORD, "", "", ""), 0)
        self.record_file = os.path.join(self.top, "brand.record")
        with open(self.record_file, "wb") as f:
            f.write(bytes.fromhex(admin.BrandFile)[::-1])
        return admin

    def store_key(self, entry_name, account):
        """The brand's key written to the configured device by the engine's own writer."""
        subprocess.run([os.path.join(TOOLS, "write_test_key"), self.record_file, entry_name, account],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True)


class VolumeEntries(TokenCase):
    @in_session
    def test_a_long_serial_is_kept_as_eight_characters(self):
        admin = self.new()
        self.assertIs(admin.IsSmartcardAvailable, True)
        self.assertEqual(admin.SmartcardDeviceName, "Generic PKCS #11 Compatible Smartcard")
        self.assertIs(admin.WriteSmartcardVolume("Vol pass 1", "/v/work.vmkv", "desc & <b>", "ABCD1234EFGH"), True)
        self.assertEqual(admin.ListSmartcardVolumes(), "ABCD1234")
        objects = pkcs11_objects()
        self.assertIn("'Vellumark-ABCD1234'", objects)
        self.assertNotIn("EFGH", objects)
        self.assertEqual(admin.ReadSmartcardVolume("ABCD1234"),
                         (True, "Vol pass 1", "/v/work.vmkv", "desc & <b>", "ABCD1234"))
        self.assertEqual(admin.ReadSmartcardVolumePassword("ABCD1234"), "Vol pass 1")
        # A serial the token does not hold.
        self.assertEqual(admin.ReadSmartcardVolume("FFFF0000"), (False, "", "", "", ""))
        self.assertEqual(admin.ReadSmartcardVolumePassword("FFFF0000"), "")
        # Deleting by the long serial finds the entry by its first 8 characters.
        self.assertIs(admin.DeleteSmartcardVolume("ABCD1234EFGH"), True)
        self.assertIs(admin.DeleteSmartcardVolume("ABCD1234"), False)
        self.assertEqual(admin.ListSmartcardVolumes(), "")
        self.assertNotIn("Vellumark-ABCD1234", pkcs11_objects())


class AdministratorKeys(TokenCase):
    @in_session
    def test_a_stored_key_loads_and_a_key_of_another_group_does_not(self):
        admin = self.branded()
        self.assert_fails(admin, "SmartcardPrivateKeyName", "Smartcard key not loaded.")
        other = self.new()
        self.assertEqual(other.CreateBrand("Other Office", PASSWORD, "", "", ""), 0)
        self.store_key("Ann Admin", "ann@field")

        self.assertEqual(admin.LoadSmartcardPrivateKey(), "Success")
        self.assertIs(admin.IsSmartcardPrivateKeyLoaded, True)
        self.assertEqual(admin.SmartcardPrivateKeyName, "Ann Admin")
        self.assertEqual(admin.SmartcardPrivateKeyGroupName, "Field Office")
        self.assertRegex(admin.SmartcardPrivateKeySerialNumber, r"^[0-9A-F]{32}$")
        stamp = datetime.datetime.strptime(admin.SmartcardPrivateKeyTimeCreated, "%m/%d/%Y %H:%M")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - stamp).total_seconds()), 3600)
        self.assertEqual(admin.ListSmartcardPrivateKeys(), admin.BrandFileGroupSerialNumber[:8])
        self.assertIn("'VellumarkGroup-%s'" % admin.BrandFileGroupSerialNumber[:8], pkcs11_objects())

        # The token has no entry for the other brand's group.
        self.assertEqual(other.LoadSmartcardPrivateKey(),
                         "Smartcard does not contain an entry for this Vellumark group.")
        self.assertIs(other.IsSmartcardPrivateKeyLoaded, False)

        # Deleted: the key is gone from the token and no longer loads.
        self.assertIs(admin.DeleteSmartcardPrivateKey(admin.BrandFileGroupSerialNumber), True)
        self.assertEqual(admin.ListSmartcardPrivateKeys(), "")
        self.assertEqual(admin.LoadSmartcardPrivateKey(),
                         "Smartcard does not contain an entry for this Vellumark group.")
        self.assertIs(admin.IsSmartcardPrivateKeyLoaded, False)

    @in_session
    def test_a_loaded_key_beats_a_wrong_password(self):
        admin = self.branded()
        self.store_key("Ann Admin", "")
        set_directory(self, BIN)
        volume = os.path.join(self.top, "branded.vmkv")
        make_volume(volume, "Old pass 1", self.record_file)
        util = vellumarkcom.CreateObject("VellumarkCOM.VellumarkUtility")
        self.addCleanup(util.Release)
        code, request, _ = util.GetPasswordResetRequest(volume)
        self.assertEqual(code, 0)

        # The answer from the password alone, on an object without the key.
        by_password = self.new()
        by_password.BrandFile = admin.BrandFile
        by_password.RemoteResetRequest = request
        by_password.AdministratorPassword = PASSWORD
        self.assertEqual(by_password.GenerateRemoteResetResponse(), "Success")

        self.assertEqual(admin.LoadSmartcardPrivateKey(), "Success")
        admin.RemoteResetRequest = request
        admin.AdministratorPassword = "not the password"
        self.assertEqual(admin.GenerateRemoteResetResponse(), "Success")

        def without_time_and_checksum(text):
            record = bytes.fromhex(text)[::-1]
            return record[:44] + record[52:692]
        self.assertEqual(without_time_and_checksum(admin.RemoteResetResponse),
                         without_time_and_checksum(by_password.RemoteResetResponse))

        # Cleared, the wrong password counts again.
        admin.ClearSmartcardPrivateKey()
        self.assertEqual(admin.GenerateRemoteResetResponse(), "Incorrect administrator password.")

    @in_session
    def test_damaged_records_are_missing_from_the_document(self):
        admin = self.branded()
        self.store_key("Ann Admin", "ann@field")
        damaged = {
            # The token pads what it keeps to 8 bytes: 400 bytes stay short of a record.
            "SHORTREC": key_record(length=400),
            "WRONGTAG": key_record(tag=b"SmartcardPublicKey"),
            "VERSION2": key_record(version=2),
            "WRONGSIZ": key_record(size=795),
        }
        for name, record in damaged.items():
            self.assertIn("int32 0", server_call("WritePrivateKey", "string:" + name, "string:" + reversed_hex(record)))
        own = admin.BrandFileGroupSerialNumber
        self.assertEqual(sorted(admin.ListSmartcardPrivateKeys().split(";")), sorted([own[:8]] + list(damaged)))

        document = admin.EnumerateAdminSmartcards()
        self.assertEqual(xpath(document, "count(/Smartcards/Smartcard)"), "1")
        self.assertEqual(xpath(document, "count(/Smartcards/Smartcard/*)"), "6")
        self.assertEqual(admin.LoadSmartcardPrivateKey(), "Success")
        expected = {
            "KeyName": "Ann Admin",
            "KeySerialNumber": admin.SmartcardPrivateKeySerialNumber,
            "GroupName": "Field Office",
            "GroupSerialNumber": own,
            "ServiceAccount": "ann@field",
        }
        for element, value in expected.items():
            with self.subTest(element):
                self.assertEqual(xpath(document, "string(/Smartcards/Smartcard/%s)" % element), value)
        created = xpath(document, "string(/Smartcards/Smartcard/TimeCreated)")
        self.assertRegex(created, r"^[0-9A-F]{16}$")
        when = datetime.datetime(1601, 1, 1) + datetime.timedelta(microseconds=int(created, 16) // 10)
        self.assertEqual(admin.SmartcardPrivateKeyTimeCreated,
                         "%d/%d/%04d %02d:%02d" % (when.month, when.day, when.year, when.hour, when.minute))

        # Only damaged records left: the empty document.
        self.assertIs(admin.DeleteSmartcardPrivateKey(own), True)
        document = admin.EnumerateAdminSmartcards()
        self.assertEqual(xpath(document, "count(/Smartcards/*)"), "0")
        self.assertEqual(ET.fromstring(document).tag, "Smartcards")

    def assert_fails(self, admin, name, description):
        with self.assertRaises(vellumarkcom.ComError) as caught:
            getattr(admin, name)
        self.assertEqual(caught.exception.description, description)
        self.assertEqual(caught.exception.source, SOURCE)


if __name__ == "__main__":
    unittest.main()
