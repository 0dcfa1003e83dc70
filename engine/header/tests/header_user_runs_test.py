"""The volume file and what stands beside it, as an ordinary user meets them with the real
programs: a volume without a file system on which the person made another one (XFS with
mkfs.xfs, ext4, or a first sector of random bytes) opens, re-keys and opens read-only
with its disk as it was left; a new volume in a folder that cannot be looked at is "cannot
create" (126), not "exists"; and the header's backup side file in folders shared with
another user (group-writable 2775, sticky 1777), where that user planted a file open to
all, a link into the person's home or a pipe: the open goes on, the person is told once
which file it is, and the side file is never written through what was planted.

Run by root, the person is uid 65534 and the other user uid 65533, both members of a
group of their own here (no accounts needed); run by an ordinary user, the checks that
need a second user end with 77 (skipped).

Environment: VMK_BIN, the folder of the built programs; VMK_USER_RUNS, the folder of the
user runs' harness (user_runs_test.py)."""

import hashlib
import os
import stat
import sys
import unittest

sys.path.insert(0, os.environ["VMK_USER_RUNS"])
import user_runs_test as road  # noqa: E402

road.PROGRAMS = road.PROGRAMS + ("vmkrekey",)

PASSWORD = road.PASSWORD
NEW_PASSWORD = "Changed road 6"
# The group the two users share the folders through, and the other user.
GROUP_ID = 65530
OTHER_ID = 65533
TAG = "Decrypted disk: "


def disk_of(run):
    """The decrypted disk an open of a volume without a file system names."""
    for line in run.out.splitlines():
        if line.startswith(TAG):
            return line[len(TAG):].strip()
    return None


class HeaderRuns(road.UserTest):
    def run_as(self, uid, gid, args, env=None, groups=()):
        """A run as uid:gid with the given extra groups (as root), or as this user."""
        if road.AS_ROOT:
            group_list = ",".join(str(g) for g in groups)
            args = (["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={gid}"]
                    + ([f"--groups={group_list}"] if groups else ["--clear-groups"]) + ["--"] + list(args))
        return self.world.finish(self.world.launch(args, env or self.world.user.env), args, road.PROGRAM_LIMIT)

    def vmkopen(self, *args, groups=()):
        user = self.world.user
        return self.run_as(user.uid, user.gid, [user.program("vmkopen")] + list(args) + ["/silent", "/sound=no"],
                           groups=groups)

    def make(self, volume, filesystem, size, groups=()):
        user = self.world.user
        return self.run_as(user.uid, user.gid, [user.program("vmkmake"), "/silent", "/sound=no",
                                                f"/create={volume}", f"/password={PASSWORD}", f"/size={size}",
                                                f"/filesystem={filesystem}", "/quickcreate", "/encryption=AES256"],
                           groups=groups)


class ForeignFileSystems(HeaderRuns):
    """What the person made of a volume without a file system is theirs: whatever its first
    sector holds, the volume opens (the geometry from the header), and the disk stays as
    it was through a close, a password change and a read-only open."""

    CASES = (
        ("XFS", ["/usr/sbin/mkfs.xfs", "-f", "-q"], ["/usr/sbin/xfs_repair", "-n"]),
        ("ext4", ["/usr/sbin/mkfs.ext4", "-q", "-F"], ["/usr/sbin/e2fsck", "-n", "-f"]),
        ("random first sector", ["/bin/sh", "-c", 'head -c 512 /dev/urandom | dd of="$0" conv=notrunc,fsync '
                                 'status=none'], None),
    )

    def test_opens_rekeys_and_opens_read_only(self):
        for name, make_fs, check_fs in self.CASES:
            if not os.access(make_fs[0], os.X_OK):
                self.fail(f"{make_fs[0]} is missing (scripts/setup-debian.sh installs it)")
            with self.subTest(name):
                try:
                    self.one_file_system(name, make_fs, check_fs)
                finally:
                    self.world.user.close_all()

    def disk_digest(self, disk):
        read = self.world.user.run(["/usr/bin/sha256sum", disk])
        self.assertEqual(read.code, 0, str(read))
        return read.out.split()[0]

    def open_disk(self, volume, password, *extra):
        user = self.world.user
        opened = user.vmkopen(f"/map={volume}", "/drive=M", f"/password={password}", *extra)
        self.assertEqual(opened.code, 0, str(opened))
        disk = disk_of(opened)
        self.assertIsNotNone(disk, f"the open names no decrypted disk: {opened}")
        return disk

    def one_file_system(self, name, make_fs, check_fs):
        user = self.world.user
        # XFS takes no file system below 300 MB.
        volume = os.path.join(user.home, f"{name}.vmkv")
        made = self.make(volume, "NONE", "320MB")
        self.assertEqual(made.code, 0, str(made))
        disk = self.open_disk(volume, PASSWORD)
        formatted = user.run(make_fs + [disk])
        self.assertEqual(formatted.code, 0, str(formatted))
        if check_fs:
            checked = user.run(check_fs + [disk])
            self.assertEqual(checked.code, 0, str(checked))
        left = self.disk_digest(disk)
        self.close_ok("M")

        disk = self.open_disk(volume, PASSWORD)
        self.assertEqual(self.disk_digest(disk), left, "the disk changed through a close and an open")
        self.close_ok("M")
        rekeyed = self.run_as(user.uid, user.gid, [user.program("vmkrekey"), f"/changepassword={volume}",
                                                   f"/password={PASSWORD}", f"/newpassword={NEW_PASSWORD}",
                                                   "/silent", "/sound=no"])
        self.assertEqual(rekeyed.code, 0, str(rekeyed))
        disk = self.open_disk(volume, NEW_PASSWORD, "/readonly")
        self.assertEqual(self.disk_digest(disk), left, "the disk changed through a password change")
        if check_fs:
            checked = user.run(check_fs + [disk])
            self.assertEqual(checked.code, 0, str(checked))
        self.close_ok("M")
        os.unlink(volume)


class NewVolume(HeaderRuns):
    """A target that cannot be looked at is a file that cannot be created (126), never one
    that exists (171); nothing is left behind."""

    def test_target_that_cannot_be_looked_at(self):
        user = self.world.user
        closed = os.path.join(user.home, "closed")
        os.mkdir(closed, 0o700)
        user.give(closed)
        os.chmod(closed, 0)
        long_name = os.path.join(user.home, "n" * 295 + ".vmkv")
        for what, target in (("a folder closed to the person", os.path.join(closed, "x.vmkv")),
                             ("a name of 300 characters", long_name)):
            with self.subTest(what):
                made = self.make(target, "AUTO", "5MB")
                self.assertEqual(made.code, 126, str(made))
                self.assertIn("(126)", made.err, str(made))
        os.chmod(closed, 0o700)
        self.assertEqual(os.listdir(closed), [])


class SharedFolders(HeaderRuns):
    """The header's backup side file in a folder the person shares with another user, who
    plants something at its name. The person's open goes on and says once which file it
    is; what was planted is never written through; where the folder lets the person, a
    private side file of theirs takes its place."""

    def setUp(self):
        if not road.AS_ROOT:
            self.skipTest("a second user needs root")
        super().setUp()
        user = self.world.user
        self.bashrc = os.path.join(user.home, ".bashrc")
        with open(self.bashrc, "w") as f:
            f.write("# the person's own\n")
        os.chmod(self.bashrc, 0o644)
        user.give(self.bashrc)

    def shared_folder(self, name, mode):
        folder = os.path.join(self.world.top, name)
        os.mkdir(folder)
        os.chown(folder, 0, GROUP_ID)
        os.chmod(folder, mode)
        return folder

    def plant(self, side, kind):
        """The other user puts something at the side file's name, in place of what is there."""
        scripts = {
            "a file open to all": 'rm -f "$1" && : > "$1" && chmod 0666 "$1"',
            "a link to the person's .bashrc": f'rm -f "$1" && ln -s "{self.bashrc}" "$1"',
            "a pipe": 'rm -f "$1" && mkfifo -m 0666 "$1"',
        }
        planted = self.run_as(OTHER_ID, OTHER_ID, ["/bin/sh", "-c", scripts[kind], "sh", side], groups=(GROUP_ID,))
        self.assertEqual(planted.code, 0, str(planted))

    def hung(self, run):
        """A run's failure; one that hung says where the daemon's threads wait."""
        if run.code != road.FAILED_HANG:
            return str(run)
        pid = self.world.user.daemon_pid()
        return f"{run}\nthe daemon's threads:{road.thread_waits(pid)}" if pid else f"{run}\nno daemon runs"

    def open_and_close(self, volume):
        opened = self.vmkopen(f"/map={volume}", "/drive=S", f"/password={PASSWORD}", groups=(GROUP_ID,))
        self.assertEqual(opened.code, 0, self.hung(opened))
        closed = self.vmkopen("/unmap=S", groups=(GROUP_ID,))
        self.assertEqual(closed.code, 0, self.hung(closed))
        return opened.err + closed.err

    def check_told_once(self, said, side):
        self.assertEqual(said.count(f'"{side}"'), 1, f"the person is told once which file it is: {said!r}")

    def check_bashrc(self):
        with open(self.bashrc) as f:
            self.assertEqual(f.read(), "# the person's own\n", "the side file was written through the link")

    def test_group_folder(self):
        folder = self.shared_folder("group", 0o2775)
        user = self.world.user
        for kind in ("a file open to all", "a link to the person's .bashrc", "a pipe"):
            with self.subTest(kind):
                try:
                    volume = os.path.join(folder, f"g {kind[:6]}.vmkv")
                    side = volume + ":Backup"
                    made = self.make(volume, "FAT12", "2MB", groups=(GROUP_ID,))
                    self.assertEqual(made.code, 0, str(made))
                    self.assertEqual(self.open_and_close(volume), "", "nothing planted yet")
                    self.plant(side, kind)
                    said = self.open_and_close(volume)
                    self.check_told_once(said, side)
                    st = os.lstat(side)
                    self.assertTrue(stat.S_ISREG(st.st_mode), f"{side} is not a regular file after the close")
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), st.st_size), (user.uid, 0o600, 8256),
                                     "the side file is the person's own and private")
                    self.check_bashrc()
                    self.assertEqual(self.open_and_close(volume), "", "the person's own side file says nothing")
                finally:
                    user.close_all()

    def test_root_opens_the_persons_volume(self):
        """The side file root leaves for the person's volume is no planted file: the
        person's next open says nothing and takes it over."""
        user, root = self.world.user, self.world.root
        volume = os.path.join(user.home, "mine.vmkv")
        side = volume + ":Backup"
        try:
            made = self.make(volume, "FAT12", "2MB")
            self.assertEqual(made.code, 0, str(made))
            self.assertEqual(self.open_and_close(volume), "")
            for run in (root.open(volume, "R"), root.close("R")):
                self.assertEqual((run.code, run.err), (0, ""), str(run))
            self.assertEqual(self.open_and_close(volume), "", "the person is told of nothing")
            st = os.lstat(side)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), st.st_size), (user.uid, 0o600, 8256))
        finally:
            root.close_all()
            user.close_all()

    def test_sticky_folder(self):
        folder = self.shared_folder("sticky", 0o1777)
        user = self.world.user
        for kind in ("a file open to all", "a link to the person's .bashrc", "a pipe"):
            with self.subTest(kind):
                try:
                    volume = os.path.join(folder, f"s {kind[:6]}.vmkv")
                    side = volume + ":Backup"
                    made = self.make(volume, "FAT12", "2MB")
                    self.assertEqual(made.code, 0, str(made))
                    self.plant(side, kind)
                    planted = os.lstat(side)
                    said = self.open_and_close(volume)
                    self.check_told_once(said, side)
                    self.assertIn("no backup", said, "the person is told the header has no backup")
                    after = os.lstat(side)
                    self.assertEqual((after.st_ino, after.st_uid, after.st_mode, after.st_size),
                                     (planted.st_ino, OTHER_ID, planted.st_mode, planted.st_size),
                                     "what was planted is left as it was")
                    self.check_bashrc()
                finally:
                    user.close_all()


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else road.SKIPPED if result.skipped else 0)
