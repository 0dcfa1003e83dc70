"""A temp installation for the automation tests: machine and user hives, runtime and drive
folders of the test's own, set before the library reads any of them."""
import os
import shutil
import tempfile
import unittest

BIN = os.environ["VMK_BIN_DIR"]
LIBRARY = os.path.join(BIN, "libvellumarkcom.so")
ROOT_KEY = "Software\\Morvane\\Vellumark16"


class TempHives(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vmkcom-")
        self.addCleanup(shutil.rmtree, self.top, True)
        for name in ("machine", "user", "runtime", "drives"):
            os.mkdir(os.path.join(self.top, name), 0o700)
        self.saved = {k: os.environ.get(k) for k in ("VELLUMARK_MACHINE_CONFIG", "VELLUMARK_CONFIG_HOME",
                                                     "VELLUMARK_RUNTIME_DIR", "VELLUMARK_DRIVES_ROOT")}
        self.addCleanup(self.restore_environment)
        os.environ["VELLUMARK_MACHINE_CONFIG"] = os.path.join(self.top, "machine")
        os.environ["VELLUMARK_CONFIG_HOME"] = os.path.join(self.top, "user")
        os.environ["VELLUMARK_RUNTIME_DIR"] = os.path.join(self.top, "runtime")
        os.environ["VELLUMARK_DRIVES_ROOT"] = os.path.join(self.top, "drives")

    def restore_environment(self):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def machine_hive(self):
        path = os.path.join(self.top, "machine", "machine.reg")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def write_machine_hive(self, text):
        with open(os.path.join(self.top, "machine", "machine.reg"), "w", encoding="utf-8") as f:
            f.write(text)


TOOLS = os.environ.get("VMK_TEST_TOOLS", os.path.join(os.path.dirname(BIN), "tests"))


def set_directory(case, folder):
    """The installation folder in the machine hive of the case."""
    with open(os.path.join(case.top, "machine", "machine.reg"), "a", encoding="utf-8") as f:
        f.write('[%s]\n"Directory"=text:"%s"\n' % (ROOT_KEY, folder))


def modp_4096_prime():
    """The group 16 prime as the openssl command knows it."""
    import subprocess
    params = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:modp_4096"],
                            capture_output=True, check=True).stdout
    parsed = subprocess.run(["openssl", "asn1parse"], input=params, capture_output=True, check=True).stdout.decode()
    return int(parsed.splitlines()[1].split(":")[-1].strip(), 16)


def make_volume(path, password, record_file=None):
    import subprocess
    subprocess.run([os.path.join(TOOLS, "make_test_volume"), path, password] + ([record_file] if record_file else []),
                   check=True)
