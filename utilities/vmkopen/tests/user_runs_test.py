"""The main road as the person runs it: an ordinary user, not root. Volumes made with
vmkmake, opened with vmkopen (the driver daemon started on demand), written in the drive
folder, closed, opened again and read back, on FAT12, FAT16, FAT32 and NTFS through both
daemons; first opens after the daemon was stopped; the daemon killed and the volume opened
again; drive folders closed to every other user, whoever opened them.

Run by root (as CI does), every program of the user runs under an unprivileged uid, from a
copy of the built programs in a scratch folder that uid can read: the build tree may sit
in a folder only root can enter. A run that cannot take that uid fails. Run by an ordinary
user, the programs run as that user, and the checks that need root (root's own drives, a
second user) are skipped with exit code 77, which CTest shows as skipped.

Outside checkers confirm what the drive folder showed: each volume is decrypted here (the
key read by the independent volume reader) and its image checked by fsck.fat and mtools or
by ntfsfix and ntfscat.

Environment: VMK_BIN, the folder of the built programs; VMK_VOLUME_READER, the independent
volume reader (golden_volume.py)."""

import json
import os
import pwd
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

AS_ROOT = os.geteuid() == 0
# The user the tests run as when started by root: nobody, present on every Debian machine
# without any setup, owner of nothing outside the scratch folders made for it here.
USER_ID = 65534
# A second unprivileged uid with no account: whoever it is, it must not see a drive.
OTHER_ID = 65533
SKIPPED = 77

PASSWORD = "User road 5"
# Long enough for anything a loaded two-processor machine (or the sanitizer tree) does.
PROGRAM_LIMIT = 180
FAILED_HANG = -1000

# The programs a volume's road runs; every file that is not a program (the dictionary,
# sounds, settings beside the programs) and the help pages come along.
PROGRAMS = ("vmkopen", "vmkmake", "vmkinfo", "brnocknt", "brnock95", "libvmkcore.so")
DAEMON = {"NT": "brnocknt", "9x": "brnock95"}


def sanitized():
    """Whether the programs are the sanitizer tree's: there every start costs several times
    as much, and the rounds that repeat a road are fewer."""
    with open(os.path.join(os.environ["VMK_BIN"], "vmkopen"), "rb") as f:
        return b"libasan.so" in f.read()


SANITIZED = sanitized()


def sanitizer_options(env, scratch):
    """The sanitizers' options for the user's programs (in the sanitizer tree), with their
    suppression files copied where the user can read them. No leak check: it stops the
    process with ptrace, which a process that made itself non-dumpable (every one that
    holds a key) refuses to an ordinary user, and the check would end the run in error."""
    out = {}
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        value = env.get(name, "")
        if name == "ASAN_OPTIONS":
            value = ":".join(filter(None, (value, "detect_leaks=0")))
        if not value:
            continue
        parts = []
        for part in value.split(":"):
            key, _, path = part.partition("=")
            if key == "suppressions" and os.path.isfile(path):
                copy = os.path.join(scratch, name.lower() + ".supp")
                shutil.copyfile(path, copy)
                os.chmod(copy, 0o644)
                part = "suppressions=" + copy
            parts.append(part)
        out[name] = ":".join(parts)
    return out


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


class Run:
    """A finished (or hung) program run."""

    def __init__(self, code, out, err, args):
        self.code, self.out, self.err, self.args = code, out, err, args

    @property
    def hung(self):
        return self.code == FAILED_HANG

    def __str__(self):
        what = "hung" if self.hung else f"exit {self.code}"
        return f"{' '.join(self.args)}: {what}\nstdout: {self.out.strip()}\nstderr: {self.err.strip()}"


def mounts():
    """{mount point: (options, file system type)} of every mount this process sees."""
    found = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-")
            point = fields[4].encode().decode("unicode_escape")
            found[point] = (set(fields[5].split(",")) | set(fields[dash + 3].split(",")), fields[dash + 1])
    return found


class Person:
    """Someone who runs programs in a world: the user, root or another user, each with a
    home of its own (settings, runtime folder, drive folders)."""

    def __init__(self, world, name, uid, gid, home):
        self.world, self.name, self.uid, self.gid, self.home = world, name, uid, gid, home
        self.config = os.path.join(home, "config")
        self.runtime = os.path.join(home, "run")
        self.drives = os.path.join(home, "Vellumark", "Drives")
        self.platform = "NT"
        self.env = dict(world.base_env, **{
            "HOME": home, "USER": user_name(uid), "LOGNAME": user_name(uid),
            "VELLUMARK_CONFIG_HOME": self.config, "VELLUMARK_RUNTIME_DIR": self.runtime,
            "VELLUMARK_DRIVES_ROOT": self.drives, "VELLUMARK_MACHINE_CONFIG": os.path.join(home, "machine"),
        })
        # As a login gives them: only root's has the system folders.
        self.env["PATH"] = ("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" if uid == 0
                            else "/usr/local/bin:/usr/bin:/bin")

    def make_home(self):
        """The home and the drives root, open to everyone down to the drive folders: only
        a drive folder itself may keep another user out."""
        for folder in (self.home, os.path.join(self.home, "Vellumark"), self.drives):
            os.mkdir(folder, 0o755)
            os.chmod(folder, 0o755)
            self.give(folder)
        self.set_platform("NT")

    def give(self, path):
        if AS_ROOT:
            os.chown(path, self.uid, self.gid)

    def set_platform(self, platform):
        """The Platform setting, written as the settings file the programs read."""
        self.platform = platform
        os.makedirs(self.config, mode=0o700, exist_ok=True)
        self.give(self.config)
        path = os.path.join(self.config, "user.reg")
        with open(path, "w") as f:
            f.write("; Vellumark settings\n[Software\\Morvane\\Vellumark16]\n"
                    f"\"Platform\"=text:\"{platform}\"\n")
        os.chmod(path, 0o600)
        self.give(path)

    # ---- running programs ---------------------------------------------------------------

    def start(self, args):
        if AS_ROOT and self.uid != 0:
            args = ["/usr/bin/setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--"] + args
        return self.world.launch(args, self.env)

    def run(self, args, limit=PROGRAM_LIMIT):
        return self.world.finish(self.start(list(args)), args, limit)

    def program(self, name):
        return os.path.join(self.world.install, name)

    def vmkopen(self, *args):
        return self.run([self.program("vmkopen")] + list(args) + ["/silent", "/sound=no"])

    def open(self, volume, letter):
        return self.vmkopen(f"/map={volume}", f"/drive={letter}", f"/password={PASSWORD}")

    def close(self, letter):
        return self.vmkopen(f"/unmap={letter}")

    def make_volume(self, name, filesystem, size):
        volume = os.path.join(self.home, name)
        made = self.run([self.program("vmkmake"), "/silent", "/sound=no", f"/create={volume}",
                         f"/password={PASSWORD}", f"/size={size}", f"/filesystem={filesystem}", "/quickcreate",
                         "/encryption=AES256"])
        self.world.test.assertEqual(made.code, 0, str(made))
        return volume

    def write_file(self, path, text):
        """Writes the text as a program would, made durable with fsync before it ends."""
        return self.run(["/bin/sh", "-c", 'printf "%s" "$1" | dd of="$2" conv=fsync status=none', "sh", text, path])

    def read_file(self, path):
        return self.run(["/bin/cat", path])

    def drive(self, letter):
        return os.path.join(self.drives, letter)

    # ---- the daemon -------------------------------------------------------------------

    def pid_file(self, platform=None):
        return os.path.join(self.runtime, DAEMON[platform or self.platform] + ".pid")

    def daemon_pid(self, platform=None):
        name = DAEMON[platform or self.platform]
        try:
            with open(self.pid_file(platform)) as f:
                pid = int(f.read().strip() or 0)
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0].decode(errors="replace")
        except (OSError, ValueError):
            return 0
        return pid if os.path.basename(program) == name else 0

    def pid_file_text(self, platform=None):
        """What the daemon's pid file holds, for a failure's message."""
        try:
            with open(self.pid_file(platform)) as f:
                return f.read()
        except OSError as e:
            return e.strerror

    def stop_daemon(self, platform=None):
        """Ends the daemon as a stop does (SIGTERM: it closes every volume first)."""
        pid = self.daemon_pid(platform)
        if not pid:
            return
        os.kill(pid, signal.SIGTERM)
        if not wait_gone(pid):
            waits = thread_waits(pid)
            os.kill(pid, signal.SIGKILL)
            self.world.test.fail(f"{DAEMON[platform or self.platform]} did not end on SIGTERM; its threads:{waits}")

    def kill_daemon(self):
        """Kills the daemon as a crash would and returns at once, while it may still be
        dying: the person's next open comes right after."""
        pid = self.daemon_pid()
        self.world.test.assertTrue(pid, f"no {DAEMON[self.platform]} runs")
        os.kill(pid, signal.SIGKILL)
        return pid

    def close_all(self):
        """Leaves nothing open after a step that failed half-way: every drive closed, the
        daemon stopped."""
        if self.daemon_pid():
            self.vmkopen("/unmap=all", "/force")
            self.stop_daemon()


def thread_waits(pid):
    """Where each thread of a process waits (state, kernel wait channel, and the kernel stack
    where it can be read): what a failure says of a process that did not end."""
    lines = []
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return " (its threads cannot be read)"
    for task in tasks:
        folder = f"/proc/{pid}/task/{task}"
        try:
            with open(f"{folder}/stat") as f:
                stat_text = f.read()
            with open(f"{folder}/wchan") as f:
                wchan = f.read()
        except OSError:
            continue
        name = stat_text[stat_text.find("("):stat_text.rfind(")") + 1]
        state = stat_text[stat_text.rfind(")") + 2:].split(" ", 1)[0]
        lines.append(f"\n  thread {task} {name} {state} in {wchan}")
        try:
            with open(f"{folder}/stack") as f:
                lines.extend(f"\n    {frame}" for frame in f.read().splitlines())
        except OSError:
            pass
    return "".join(lines) or " (its threads cannot be read)"


def wait_gone(pid, limit=PROGRAM_LIMIT):
    """Whether the process ended (a zombie has) within the limit."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def mount_options(folder):
    found = mounts().get(folder)
    return found[0] if found else None


class UserWorld:
    """A scratch folder for one test: the copied programs, and the people who run them:
    the user, root (when the test runs as root) and another user with no home."""

    def __init__(self, test):
        self.test = test
        self.top = tempfile.mkdtemp(prefix="vmk-user-", dir="/tmp")
        os.chmod(self.top, 0o755)
        self.started = []  # processes of ours that may still run
        self.people = []
        self.install = os.path.join(self.top, "install")
        self.base_env = dict(sanitizer_options(os.environ, self.top), LANG="C.UTF-8")

    def prepare(self):
        self.copy_programs()
        uid, gid = (USER_ID, USER_ID) if AS_ROOT else (os.geteuid(), os.getegid())
        self.user = Person(self, "user", uid, gid, os.path.join(self.top, "home"))
        self.people = [self.user]
        self.user.make_home()
        if AS_ROOT:
            self.root = Person(self, "root", 0, 0, os.path.join(self.top, "root"))
            self.other = Person(self, "another user", OTHER_ID, OTHER_ID, "/")
            self.people.append(self.root)
            self.root.make_home()
        self.check_user()

    def copy_programs(self):
        source = os.environ["VMK_BIN"]
        os.mkdir(self.install, 0o755)
        for name in sorted(os.listdir(source)):
            path = os.path.join(source, name)
            if name == "help":
                shutil.copytree(path, os.path.join(self.install, name))
            elif os.path.isfile(path) and (name in PROGRAMS or not os.access(path, os.X_OK)):
                shutil.copy2(path, self.install)
        for name in PROGRAMS:
            if not os.path.exists(os.path.join(self.install, name)):
                self.test.fail(f"{name} is missing from {source}")
        for folder, dirs, files in os.walk(self.install):
            for name in dirs:
                os.chmod(os.path.join(folder, name), 0o755)
            for name in files:
                path = os.path.join(folder, name)
                os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)

    def check_user(self):
        """The runs below really are the user's: a uid that cannot be taken fails the test,
        and so does a machine on which that user cannot use FUSE."""
        uid = self.user.uid
        who = self.user.run(["/usr/bin/id", "-u"], limit=60)
        self.test.assertEqual((who.code, who.out.strip()), (0, str(uid)), f"could not run as uid {uid}: {who}")
        self.test.assertNotEqual(uid, 0, "the user runs must not be root's")
        fuse = self.user.run(["/usr/bin/test", "-r", "/dev/fuse", "-a", "-w", "/dev/fuse"], limit=60)
        if fuse.code != 0:
            mode = stat.S_IMODE(os.stat("/dev/fuse").st_mode) if os.path.exists("/dev/fuse") else None
            self.test.fail(f"uid {uid} cannot open /dev/fuse (mode {mode:o}): no ordinary user can mount "
                           "a FUSE folder on this machine; /dev/fuse must be open to everyone (0666, as "
                           "Debian's udev makes it)" if mode is not None else "/dev/fuse is missing")

    # ---- running programs -------------------------------------------------------------

    def launch(self, args, env):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, cwd="/", start_new_session=True)
        self.started.append(proc)
        return proc

    def finish(self, proc, args, limit):
        """The run's result; a run still going after the limit is killed and reported hung.
        One that cannot even be killed (held by a dead FUSE server) is left to cleanup."""
        try:
            out, err = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out, err = b"", b""
            return Run(FAILED_HANG, out.decode(errors="replace"), err.decode(errors="replace"), args)
        self.started.remove(proc)
        return Run(proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"), args)

    # ---- checks -------------------------------------------------------------------------

    def decrypt(self, volume, image):
        """The volume's disk in the clear, from the volume file alone: the independent reader
        opens the header with the password, the image is decrypted here (AES-CBC per
        sector, the sector number as IV)."""
        reader = subprocess.run([sys.executable, os.environ["VMK_VOLUME_READER"], "read", volume,
                                 "--password", PASSWORD], capture_output=True, text=True, timeout=PROGRAM_LIMIT)
        self.test.assertEqual(reader.returncode, 0, reader.stderr)
        header = json.loads(reader.stdout)
        self.test.assertIn(header["encryption_type"], (17, 18))
        key = bytes.fromhex(header["password"]["key"])
        sector = 0
        step = 4 << 20
        with open(volume, "rb") as source, open(image, "wb") as out:
            source.seek(header["header_size"])
            while True:
                data = source.read(step)
                if not data:
                    break
                self.test.assertEqual(len(data) % 512, 0)
                count = len(data) // 512
                # CBC undone for every block of every sector at once: each block's decryption
                # XOR the block before it, the first block's "before" being the sector's IV.
                plain = Cipher(algorithms.AES(key), modes.ECB()).decryptor().update(data)
                before = b"".join(struct.pack("<I", sector + n) + bytes(12) + data[n * 512:n * 512 + 496]
                                  for n in range(count))
                out.write((int.from_bytes(plain, "little") ^ int.from_bytes(before, "little"))
                          .to_bytes(len(data), "little"))
                sector += count

    def check_outside(self, volume, filesystem, files):
        """The closed volume's file system, decrypted, is whole for the outside checker and
        holds the files (name: text)."""
        image = os.path.join(self.top, "check.img")
        self.decrypt(volume, image)
        try:
            if filesystem == "NTFS":
                fix = subprocess.run(["/usr/bin/ntfsfix", "-n", image], capture_output=True, text=True, timeout=120)
                self.test.assertEqual(fix.returncode, 0, fix.stdout + fix.stderr)
                for name, text in files.items():
                    cat = subprocess.run(["/usr/bin/ntfscat", image, name], capture_output=True, timeout=120)
                    self.test.assertEqual(cat.stdout.decode(errors="replace"), text,
                                          cat.stderr.decode(errors="replace"))
            else:
                fsck = subprocess.run(["/usr/sbin/fsck.fat", "-n", image], capture_output=True, text=True,
                                      timeout=120)
                self.test.assertEqual(fsck.returncode, 0, fsck.stdout + fsck.stderr)
                for name, text in files.items():
                    mtype = subprocess.run(["/usr/bin/mtype", "-i", image, "::" + name], capture_output=True,
                                           timeout=120, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
                    self.test.assertEqual(mtype.stdout.decode(errors="replace"), text,
                                          mtype.stderr.decode(errors="replace"))
        finally:
            os.unlink(image)

    def running_programs(self, name=None, uid=None):
        """The processes that run a program of this world's copy (all of them, or those of
        one name and owner), found in /proc whatever their pid files say."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0].decode(errors="replace")
                with open(f"/proc/{entry}/status") as f:
                    owner = int(next(line for line in f if line.startswith("Uid:")).split()[1])
            except (OSError, StopIteration, ValueError):
                continue
            if os.path.dirname(program) != self.install or (name and os.path.basename(program) != name):
                continue
            if uid is None or owner == uid:
                found.append(int(entry))
        return found

    # ---- the end ------------------------------------------------------------------------

    def cleanup(self):
        """Ends what the test started (each daemon by its pid file, which closes its drives)
        and removes the scratch folder. Mounts whose server is gone are forced off (a forced
        unmount aborts a FUSE connection, which frees anything waiting on it), and only
        those below the scratch folder."""
        for pid in self.running_programs():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            if not wait_gone(pid, 60):
                os.kill(pid, signal.SIGKILL)
        for point in sorted((p for p in mounts() if p.startswith(self.top + "/")), key=len, reverse=True):
            if AS_ROOT:
                subprocess.run(["/bin/umount", "-f", point], capture_output=True, timeout=60)
                subprocess.run(["/bin/umount", "-l", point], capture_output=True, timeout=60)
            else:
                subprocess.run(["/usr/bin/fusermount3", "-u", "-z", point], capture_output=True, timeout=60)
        for proc in self.started:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.top, ignore_errors=True)


class UserTest(unittest.TestCase):
    def setUp(self):
        self.world = UserWorld(self)
        self.addCleanup(self.world.cleanup)
        self.world.prepare()

    def open_ok(self, volume, letter, who=None, where=""):
        who = who or self.world.user
        opened = who.open(volume, letter)
        self.assertEqual(opened.code, 0, f"{where}: {opened}" if where else str(opened))
        self.assertEqual(opened.err, "", "a successful open says nothing on standard error")
        return opened

    def close_ok(self, letter, who=None):
        who = who or self.world.user
        closed = who.close(letter)
        self.assertEqual(closed.code, 0, str(closed))
        self.assertIsNone(mount_options(who.drive(letter)), "the drive folder is still mounted")


# The file systems of the main road: name, the size vmkmake is given (FAT32's smallest).
ROAD = (("FAT12", "2MB"), ("FAT16", "8MB"), ("FAT32", "262408"), ("NTFS", "16MB"))


class MainRoad(UserTest):
    """vmkmake, the first open (the daemon started by it), a file written in the drive
    folder, close, open again, the file read back; then the outside checker on the closed
    volume."""

    def road(self, platform):
        self.world.user.set_platform(platform)
        for filesystem, size in ROAD:
            with self.subTest(filesystem=filesystem):
                try:
                    self.one_road(filesystem, size)
                finally:
                    self.world.user.close_all()

    def one_road(self, filesystem, size):
        user = self.world.user
        platform = user.platform
        # NTFS is formatted through the NT daemon's drive, which the 9x platform lacks (as
        # Windows 9x could not make NTFS): there the volume is made on the NT platform and
        # opened on the 9x one.
        if filesystem == "NTFS":
            user.set_platform("NT")
        volume = user.make_volume(f"road {filesystem}.vmkv", filesystem, size)
        # Making an NTFS volume formats it through the daemon: the open below must start it
        # again.
        user.stop_daemon()
        user.set_platform(platform)
        self.open_ok(volume, "M")
        options = mount_options(user.drive("M"))
        self.assertIsNotNone(options, f"the open answered 0, but no drive folder serves the {filesystem} volume")
        self.assertIn("rw", options, f"the {filesystem} drive folder is mounted read-only")
        name = f"Note from {filesystem}.txt"
        text = f"written by uid {user.uid} on {filesystem} through {DAEMON[user.platform]}\n"
        wrote = user.write_file(os.path.join(user.drive("M"), name), text)
        self.assertEqual(wrote.code, 0, str(wrote))
        self.close_ok("M")
        self.open_ok(volume, "M")
        read = user.read_file(os.path.join(user.drive("M"), name))
        self.assertEqual((read.code, read.out), (0, text), str(read))
        self.close_ok("M")
        user.stop_daemon()
        self.world.check_outside(volume, filesystem, {name: text})
        os.unlink(volume)

    def test_nt(self):
        self.road("NT")

    def test_9x(self):
        self.road("9x")


class DaemonStart(UserTest):
    """Opens right after the daemon was stopped: each starts it and answers 0."""

    ROUNDS = 4 if SANITIZED else 10

    def test_first_opens(self):
        user = self.world.user
        volume = user.make_volume("first.vmkv", "FAT12", "2MB")
        for platform in DAEMON:
            user.set_platform(platform)
            for n in range(self.ROUNDS):
                with self.subTest(platform=platform, round=n):
                    passed = False
                    try:
                        user.stop_daemon()
                        self.assertEqual(self.world.running_programs(DAEMON[platform], user.uid), [],
                                         "the daemon still runs")
                        self.open_ok(volume, "F")
                        # The pid file is how a person stops it (kill -TERM "$(cat brnocknt.pid)").
                        self.assertTrue(user.daemon_pid(), f"no {DAEMON[platform]} named by its pid file "
                                        f"({user.pid_file_text()!r}); "
                                        f"running: {self.world.running_programs(DAEMON[platform], user.uid)}")
                        self.close_ok("F")
                        passed = True
                    finally:
                        # A failed round leaves the next one nothing of its own: no drive,
                        # no daemon.
                        if not passed:
                            user.vmkopen("/unmap=F", "/force")
                            for pid in self.world.running_programs(DAEMON[platform], user.uid):
                                os.kill(pid, signal.SIGTERM)
                                wait_gone(pid)


class Crash(UserTest):
    """The daemon killed (SIGKILL) with a drive open: the next open, right after, answers 0
    (the dead daemon's hold on the volume is not taken for a live program's), what was
    made durable is there, and nothing hangs. Rounds stop at the first fault: the ones
    after it would only meet its leftovers."""

    ROUNDS = 2 if SANITIZED else 3
    # Written before the kill: by then the page cache's write-back and the daemon's own
    # write-out of the drive run all the time (after a few MiB they often do not yet).
    STREAMED = 48 << 20
    # A program on a drive whose server died gets an error at once; this is only the
    # limit after which it is taken for hung.
    HANG_LIMIT = 120

    def crash_and_reopen(self, platform, who):
        who.set_platform(platform)
        volume = who.make_volume("crash.vmkv", "FAT16", "128MB")
        kept = {}
        for n in range(self.ROUNDS):
            where = f"{who.name}'s {DAEMON[platform]}, crash {n}"
            self.open_ok(volume, "K", who)
            name = f"round {n}.txt"
            kept[name] = f"kept through crash {n}\n"
            wrote = who.write_file(os.path.join(who.drive("K"), name), kept[name])
            self.assertEqual(wrote.code, 0, f"{where}: {wrote}")
            dead = who.kill_daemon()
            self.open_ok(volume, "K", who, where)
            self.assertTrue(wait_gone(dead), f"{where}: the killed daemon never ended")
            self.check_kept(who, kept, where)
            self.close_ok("K", who)

        # Killed while a program streams into the drive: the writer ends (with an error),
        # the drive folder answers, and the volume opens again.
        for n in range(self.ROUNDS):
            where = f"{who.name}'s {DAEMON[platform]}, killed while written, round {n}"
            self.open_ok(volume, "K", who)
            target = os.path.join(who.drive("K"), "stream.bin")
            # Until the drive is full: it is killed long before.
            writer = who.start(["/bin/dd", "if=/dev/zero", f"of={target}", "bs=1M"])
            self.assertTrue(self.wait_for_size(who, target, writer), f"{where}: the stream did not get going")
            self.assertIsNone(writer.poll(), f"{where}: the stream ended before the daemon was killed")
            dead = who.kill_daemon()
            ended = self.world.finish(writer, ["dd"], self.HANG_LIMIT)
            self.assertFalse(ended.hung, f"{where}: the writer hangs on the dead daemon's drive")
            listed = who.run(["/bin/ls", who.drive("K")], limit=self.HANG_LIMIT)
            self.assertFalse(listed.hung, f"{where}: listing the dead daemon's drive folder hangs")
            self.assertTrue(wait_gone(dead, self.HANG_LIMIT), f"{where}: the killed daemon never ended")
            self.open_ok(volume, "K", who, where)
            removed = who.run(["/bin/rm", "-f", target])
            self.assertEqual(removed.code, 0, f"{where}: {removed}")
            self.check_kept(who, kept, where)
            self.close_ok("K", who)
        who.stop_daemon()
        self.world.check_outside(volume, "FAT16", kept)

    def check_kept(self, who, kept, where):
        for file, text in kept.items():
            read = who.read_file(os.path.join(who.drive("K"), file))
            self.assertEqual((read.code, read.out), (0, text), f"{where}: {read}")

    def wait_for_size(self, who, path, writer):
        end = time.monotonic() + PROGRAM_LIMIT
        while time.monotonic() < end and writer.poll() is None:
            got = who.run(["/usr/bin/stat", "-c", "%s", path], limit=60)
            if got.code == 0 and int(got.out.strip() or 0) >= self.STREAMED:
                return True
            time.sleep(0.1)
        return False

    def test_nt(self):
        self.crash_and_reopen("NT", self.world.user)

    def test_9x(self):
        self.crash_and_reopen("9x", self.world.user)

    # The same crash of root's daemon: no hang there either.
    def test_9x_opened_by_root(self):
        if not AS_ROOT:
            self.skipTest("root's daemon needs a run as root")
        self.crash_and_reopen("9x", self.world.root)


class DriveFolders(UserTest):
    """A drive folder, FAT or NTFS, is the opener's alone: the user reads and writes it,
    another user can neither list, read nor write it, also when root opened the volume."""

    def test_closed_to_other_users(self):
        if not AS_ROOT:
            self.skipTest("another user's view needs root, to take a second uid")
        w = self.world
        for who in (w.user, w.root):
            for (fs, size), letter in zip((("FAT16", "8MB"), ("NTFS", "16MB")), "FN"):
                with self.subTest(opener=who.name, filesystem=fs):
                    try:
                        self.closed_to_others(who, fs, who.make_volume(f"own {fs}.vmkv", fs, size), letter)
                    finally:
                        who.vmkopen(f"/unmap={letter}", "/force")
            who.stop_daemon()

    def closed_to_others(self, who, fs, volume, letter):
        other = self.world.other
        folder = who.drive(letter)
        self.open_ok(volume, letter, who)
        options = mount_options(folder)
        self.assertIsNotNone(options, f"the open answered 0, but no drive folder serves {who.name}'s {fs} volume")
        self.assertIn("rw", options, f"{who.name}'s {fs} drive folder is mounted read-only")
        secret = os.path.join(folder, "secret.txt")
        wrote = who.write_file(secret, f"{who.name}'s own\n")
        self.assertEqual(wrote.code, 0, f"{who.name} cannot write the drive: {wrote}")
        self.assertEqual(other.run(["/bin/ls", "-d", who.drives]).code, 0,
                         "the drives root must be reachable, or the checks below prove nothing")
        tries = {
            "list": ["/bin/ls", folder],
            "read": ["/bin/cat", secret],
            "look at": ["/usr/bin/stat", secret],
            "write": ["/bin/sh", "-c", 'echo x >> "$1"', "sh", secret],
            "create": ["/bin/sh", "-c", 'echo x > "$1"', "sh", os.path.join(folder, "other.txt")],
        }
        for action, args in tries.items():
            tried = other.run(args)
            self.assertFalse(tried.hung, str(tried))
            self.assertNotEqual(tried.code, 0, f"uid {OTHER_ID} could {action} {who.name}'s {fs} drive")
        read = who.read_file(secret)
        self.assertEqual(read.out, f"{who.name}'s own\n", "another user changed the drive")
        self.close_ok(letter, who)


if __name__ == "__main__":
    # A skipped check ends the run with its own code, so that CTest shows it skipped.
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else SKIPPED if result.skipped else 0)
