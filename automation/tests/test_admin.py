"""The administration object from Python: its fields, brand loading and creation, the
password check and the failures scripts see."""
import datetime
import os
import pwd
import secrets
import socket
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ET

import vellumarkcom
from automation_env import BIN, TempHives, make_volume, modp_4096_prime, set_directory

RESET_ADMIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine", "reset", "tests",
                           "reset_admin.py")
PASSWORD = "Admin pass 9"

SOURCE = "VellumarkCOM.VellAdmin"


class AdminCase(TempHives):
    def setUp(self):
        super().setUp()
        self.assertEqual(vellumarkcom.DllRegisterServer(), 0)

    def new(self):
        obj = vellumarkcom.CreateObject(SOURCE)
        self.addCleanup(obj.Release)
        return obj

    def assert_fails(self, call, description):
        with self.assertRaises(vellumarkcom.ComError) as caught:
            call()
        self.assertEqual(caught.exception.description, description)
        self.assertEqual(caught.exception.source, SOURCE)


class Fields(AdminCase):
    def test_new_object(self):
        admin = self.new()
        self.assertEqual(admin.About, "Vellumark COM Administration component.")
        self.assertEqual((admin.VersionString, admin.VersionMajor, admin.VersionMinor, admin.VersionRevision),
                         ("3.03.088", 3, 3, 88))
        self.assertIs(admin.IsBrandFileLoaded, False)
        for name in ("BrandFile", "AdministratorPassword", "RemoteResetRequest", "RemoteResetResponse"):
            self.assertEqual(getattr(admin, name), "", name)
        for name in ("BrandFileGroupName", "BrandFileTimeCreated", "BrandFileGroupSerialNumber"):
            self.assert_fails(lambda: getattr(admin, name), "BrandFile not loaded.")
        self.assert_fails(lambda: admin.IsCorrectPassword("x"), "Brand file not loaded.")
        # A failure leaves the object usable.
        self.assertEqual(admin.About, "Vellumark COM Administration component.")

    def test_texts_kept_unchanged(self):
        admin = self.new()
        for value in ("Pässwörd 1", "", "<RemoteResetRequest/>"):
            admin.AdministratorPassword = value
            admin.RemoteResetRequest = value
            self.assertEqual((admin.AdministratorPassword, admin.RemoteResetRequest), (value, value))

    def test_machine_and_user(self):
        admin = self.new()
        self.assertEqual(admin.MachineName, socket.gethostname()[:15])
        self.assertEqual(admin.LoggedOnUser, pwd.getpwuid(os.geteuid()).pw_name)


class Brands(AdminCase):
    def test_texts_that_are_no_brand(self):
        admin = self.new()
        cases = ["", "not hex at all", "ABC", "00" * 1515, "0" * 3032, "G" + "0" * 3031]
        for text in cases:
            with self.subTest(length=len(text)):
                admin.BrandFile = text
                self.assertIs(admin.IsBrandFileLoaded, False)
                self.assertEqual(admin.BrandFile, text)

    def test_create_brand_limits(self):
        admin = self.new()
        ok = ["Group", "Pass 1", "contact", "notice", "account"]
        cases = [
            (0, "g" * 64, "Group name cannot be longer than 63 characters."),
            (3, "n" * 256, "Create notice cannot be longer than 255 characters."),
            (2, "c" * 256, "Contact info cannot be longer than 255 characters."),
            (1, "p" * 256, "Password cannot be longer than 255 characters."),
            (4, "s" * 64, "Service account cannot be longer than 63 characters."),
            # 63 characters that need 126 bytes do not fit the record's 64-byte field.
            (0, "é" * 63, "Group name cannot be longer than 63 characters."),
            (4, "€" * 30, "Service account cannot be longer than 63 characters."),
        ]
        for index, value, description in cases:
            with self.subTest(description, length=len(value)):
                self.assertEqual(admin.CreateBrand(*ok), 0)
                args = list(ok)
                args[index] = value
                self.assert_fails(lambda: admin.CreateBrand(*args), description)
                # The brand was cleared before the check.
                self.assertIs(admin.IsBrandFileLoaded, False)
        # The first failing check is the one reported.
        self.assert_fails(lambda: admin.CreateBrand("g" * 64, "p", "c" * 256, "n" * 256, ""),
                          "Group name cannot be longer than 63 characters.")
        # At the limits the brand is made.
        self.assertEqual(admin.CreateBrand("g" * 63, "p" * 255, "c" * 255, "n" * 255, "s" * 63), 0)

    def test_created_brand_moves_to_another_object(self):
        first = self.new()
        self.assertEqual(first.CreateBrand("Field Office", "Admin pass 9", "call 555", "notice", ""), 0)
        text = first.BrandFile
        self.assertRegex(text, r"^[0-9A-F]{3032}$")
        self.assertIs(first.IsBrandFileLoaded, True)
        # The brand's password does not become the administrator password.
        self.assertEqual(first.AdministratorPassword, "")

        record = bytes.fromhex(text)[::-1]
        second = self.new()
        second.BrandFile = text
        self.assertIs(second.IsBrandFileLoaded, True)
        self.assertEqual(second.BrandFileGroupName, "Field Office")
        self.assertEqual(second.BrandFileGroupSerialNumber, record[40:56][::-1].hex().upper())
        self.assertIs(second.IsCorrectPassword("Admin pass 9"), True)
        self.assertIs(second.IsCorrectPassword("admin pass 9"), False)

        filetime = struct.unpack_from("<Q", record, 696)[0]
        when = datetime.datetime(1601, 1, 1) + datetime.timedelta(microseconds=filetime // 10)
        self.assertEqual(second.BrandFileTimeCreated,
                         "%d/%d/%04d %02d:%02d" % (when.month, when.day, when.year, when.hour, when.minute))
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - when).total_seconds()), 3600)

        # A damaged record is no brand.
        damaged = bytearray(record)
        damaged[100] ^= 0x01
        second.BrandFile = bytes(damaged)[::-1].hex().upper()
        self.assertIs(second.IsBrandFileLoaded, False)

    def test_clearing(self):
        admin = self.new()
        self.assertEqual(admin.CreateBrand("Group", "Pass 1", "", "", ""), 0)
        text = admin.BrandFile
        admin.AdministratorPassword = "secret"
        admin.RemoteResetRequest = "request"
        admin.ClearBrandFile()
        self.assertIs(admin.IsBrandFileLoaded, False)
        self.assertEqual(admin.BrandFile, text)
        self.assertEqual(admin.AdministratorPassword, "secret")
        admin.BrandFile = text
        self.assertIs(admin.IsBrandFileLoaded, True)
        admin.ClearAll()
        self.assertIs(admin.IsBrandFileLoaded, False)
        for name in ("BrandFile", "AdministratorPassword", "RemoteResetRequest", "RemoteResetResponse"):
            self.assertEqual(getattr(admin, name), "", name)



class WithoutADevice(AdminCase):
    def test_device_members_without_a_configured_device(self):
        admin = self.new()
        self.assertIs(admin.IsSmartcardAvailable, False)
        self.assertEqual(admin.SmartcardDeviceName, "")
        self.assertIs(admin.IsSmartcardPrivateKeyLoaded, False)
        self.assertEqual(admin.CreateBrand("Group", "Pass 1", "", "", ""), 0)
        calls = [
            admin.LoadSmartcardPrivateKey,
            lambda: admin.DeleteSmartcardPrivateKey("0" * 32),
            admin.ListSmartcardPrivateKeys,
            admin.EnumerateAdminSmartcards,
            admin.ListSmartcardVolumes,
            lambda: admin.WriteSmartcardVolume("pass", "/v/a.vmkv", "desc", "ABCD1234"),
            lambda: admin.ReadSmartcardVolume("ABCD1234"),
            lambda: admin.DeleteSmartcardVolume("ABCD1234"),
            lambda: admin.ReadSmartcardVolumePassword("ABCD1234"),
        ]
        for call in calls:
            self.assert_fails(call, "Smartcard not available.")
        for name in ("SmartcardPrivateKeyName", "SmartcardPrivateKeySerialNumber", "SmartcardPrivateKeyGroupName",
                     "SmartcardPrivateKeyTimeCreated"):
            self.assert_fails(lambda: getattr(admin, name), "Smartcard key not loaded.")
        admin.ClearSmartcardPrivateKey()
        self.assertIs(admin.IsSmartcardPrivateKeyLoaded, False)


def reversed_hex(number):
    """A 512-byte little-endian number as reversed hex: its big-endian digits."""
    return "%01024X" % number


class ResetAnswers(AdminCase):
    @classmethod
    def setUpClass(cls):
        cls.p = modp_4096_prime()

    def setUp(self):
        super().setUp()
        self.admin = self.new()
        self.assertEqual(self.admin.CreateBrand("Field Office", PASSWORD, "", "", ""), 0)
        self.record = bytes.fromhex(self.admin.BrandFile)[::-1]
        self.record_file = os.path.join(self.top, "brand.record")
        with open(self.record_file, "wb") as f:
            f.write(self.record)
        self.admin_public = int.from_bytes(self.record[1000:1512], "little")

    def request(self):
        set_directory(self, BIN)
        volume = os.path.join(self.top, "branded.vmkv")
        if not os.path.exists(volume):
            make_volume(volume, "Old pass 1", self.record_file)
        util = vellumarkcom.CreateObject("VellumarkCOM.VellumarkUtility")
        self.addCleanup(util.Release)
        code, request, key = util.GetPasswordResetRequest(volume)
        self.assertEqual(code, 0)
        return request

    def with_element(self, request, name, value):
        root = ET.fromstring(request)
        if value is None:
            root.remove(root.find(name))
        else:
            root.find(name).text = value
        return ET.tostring(root, encoding="unicode")

    def test_shared_secret_is_symmetric(self):
        self.admin.AdministratorPassword = PASSWORD
        for _ in range(2):
            y = secrets.randbelow(self.p - 3) + 2
            shared = self.admin.ComputeSharedSecret(reversed_hex(pow(2, y, self.p)))
            self.assertEqual(shared, reversed_hex(pow(self.admin_public, y, self.p)))

    def test_shared_secret_failures(self):
        admin = self.new()
        self.assert_fails(lambda: admin.ComputeSharedSecret("0" * 1024), "Brand file not loaded.")
        self.assert_fails(lambda: self.admin.ComputeSharedSecret("0" * 1024),
                          "Administrator password must be provided.")
        self.admin.AdministratorPassword = "wrong"
        # The password test comes first: a wrong one gives the empty text, even for a bad key.
        self.assertEqual(self.admin.ComputeSharedSecret("12"), "")
        self.admin.AdministratorPassword = PASSWORD
        for bad in ["1" * 1023, "1" * 1025, reversed_hex(0), reversed_hex(1), reversed_hex(self.p - 1),
                    reversed_hex(self.p), "F" * 1024]:
            with self.subTest(bad[:8], length=len(bad)):
                self.assert_fails(lambda: self.admin.ComputeSharedSecret(bad), "Invalid public key.")
        self.assertEqual(len(self.admin.ComputeSharedSecret(reversed_hex(2))), 1024)

    def test_response_matches_an_independent_administrator(self):
        request = self.request()
        self.admin.RemoteResetRequest = request
        self.admin.AdministratorPassword = PASSWORD
        self.assertEqual(self.admin.GenerateRemoteResetResponse(), "Success")
        first = self.admin.RemoteResetResponse
        self.assertRegex(first, r"^[0-9A-F]{1392}$")
        self.assertEqual(self.admin.GenerateRemoteResetResponse(), "Success")
        second = self.admin.RemoteResetResponse

        request_file = os.path.join(self.top, "request.xml")
        open(request_file, "w").write(request)
        oracle = subprocess.run(["python3", RESET_ADMIN, request_file, self.record_file, "%X" % self.p],
                                input=PASSWORD.encode(), capture_output=True, check=True).stdout.decode().strip()

        def without_time_and_checksum(text):
            record = bytes.fromhex(text)[::-1]
            return record[:44] + record[52:692]
        self.assertEqual(without_time_and_checksum(first), without_time_and_checksum(oracle))
        self.assertEqual(without_time_and_checksum(second), without_time_and_checksum(oracle))

    def test_generation_without_key_data_or_with_a_bad_request(self):
        request = self.request()
        self.admin.RemoteResetRequest = request
        self.assertEqual(self.admin.GenerateRemoteResetResponse(),
                         "Administrator key data missing. Please enter your administrator password or insert your "
                         "smartcard.")
        self.admin.AdministratorPassword = "wrong"
        self.assertEqual(self.admin.GenerateRemoteResetResponse(), "Incorrect administrator password.")
        self.assertEqual(self.admin.RemoteResetResponse, "")

        self.admin.AdministratorPassword = PASSWORD
        self.assertEqual(self.admin.GenerateRemoteResetResponse(), "Success")
        good = self.admin.RemoteResetResponse
        serial = ET.fromstring(request).find("GroupSerialNumber").text
        cases = [
            (self.with_element(request, "GroupSerialNumber", serial.lower()),
             "Grout serial number for brand file and request do not match."),
            (self.with_element(request, "GroupSerialNumber", None), "General exception."),
            (self.with_element(request, "VolumePublicKey", None), "General exception."),
            ("not xml <", "General exception."),
            (self.with_element(request, "ExchangePublicKey", reversed_hex(1)), "Invalid public key."),
            (self.with_element(request, "ExchangePublicKey", reversed_hex(0)), "Invalid public key."),
            (self.with_element(request, "VolumePublicKey", reversed_hex(self.p - 1)), "Invalid public key."),
        ]
        for text, description in cases:
            with self.subTest(description, text=text[:60]):
                self.admin.RemoteResetRequest = text
                self.assert_fails(self.admin.GenerateRemoteResetResponse, description)
                # A failed generation keeps the last response.
                self.assertEqual(self.admin.RemoteResetResponse, good)
        admin = self.new()
        self.assert_fails(admin.GenerateRemoteResetResponse, "Brand file not loaded.")


if __name__ == "__main__":
    unittest.main()
