"""Drive folders and decrypted disks as the person meets them, with the world of the user
runs (user_runs_test.py): an ordinary user, root where a check needs it, the programs run
from a copy of the build. Every drive folder is mounted nosuid and nodev, whoever opened it;
NTFS drives answer chmod and chown as FAT drives do; a volume without a file system is held
open by a program writing its decrypted disk, through both daemons."""

import os
import sys
import unittest

from user_runs_test import DAEMON, SKIPPED, UserTest, mount_options


class DriveFlags(UserTest):
    """What a drive folder is mounted with, and what it answers to programs that keep modes."""

    def test_no_programs_or_devices_run_from_a_drive(self):
        """Every drive folder is mounted nosuid and nodev, whoever opened it, whatever file
        system it serves and whichever daemon serves it: a volume from someone else must
        not bring set-user-ID programs or device files along."""
        w = self.world
        for who in w.people:
            volumes = {}
            for fs, size in (("FAT16", "8MB"), ("NTFS", "16MB")):
                # NTFS is made through the NT daemon (see MainRoad).
                who.set_platform("NT")
                volumes[fs] = who.make_volume(f"flags {fs}.vmkv", fs, size)
            for platform in DAEMON:
                who.set_platform(platform)
                for fs, volume in volumes.items():
                    with self.subTest(opener=who.name, daemon=DAEMON[platform], filesystem=fs):
                        try:
                            self.open_ok(volume, "S", who)
                            options = mount_options(who.drive("S"))
                            self.assertIsNotNone(options, "the open answered 0, but no drive folder serves it")
                            self.assertLessEqual({"nosuid", "nodev"}, options,
                                                 f"{who.name}'s {fs} drive through {DAEMON[platform]}: "
                                                 f"{sorted(options)}")
                            self.close_ok("S", who)
                        finally:
                            who.vmkopen("/unmap=S", "/force")
                who.stop_daemon()

    def test_ntfs_answers_chmod_and_chown(self):
        """Programs that keep modes and owners (chmod, chown to oneself, cp -p, rsync -a,
        git) work on an NTFS drive as on a FAT drive: the calls answer 0 and change nothing,
        so the drive stays its owner's alone."""
        user = self.world.user
        volume = user.make_volume("modes.vmkv", "NTFS", "16MB")
        user.stop_daemon()
        source = os.path.join(self.world.top, "source")
        os.makedirs(os.path.join(source, "sub"))
        for name, text in (("a.txt", "first\n"), ("sub/b.sh", "#!/bin/sh\necho b\n")):
            with open(os.path.join(source, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(source, "sub", "b.sh"), 0o755)
        for folder, _, files in os.walk(source):
            user.give(folder)
            for name in files:
                user.give(os.path.join(folder, name))
        drive = user.drive("N")
        self.assertTrue(os.path.exists("/usr/bin/rsync"), "rsync is needed (setup-debian.sh installs it)")
        self.open_ok(volume, "N")
        try:
            wrote = user.write_file(os.path.join(drive, "kept.txt"), "kept\n")
            self.assertEqual(wrote.code, 0, str(wrote))
            served = user.run(["/usr/bin/stat", "-c", "%a %u:%g", os.path.join(drive, "kept.txt")])
            self.assertEqual(served.code, 0, str(served))
            owner = f"{user.uid}:{user.gid}"
            git = ["/usr/bin/git", "-c", "user.name=Ann", "-c", "user.email=ann@example.org"]
            steps = (
                ["/bin/chmod", "755", os.path.join(drive, "kept.txt")],
                ["/bin/chmod", "-R", "go+rwx", drive],
                ["/bin/chown", owner, os.path.join(drive, "kept.txt")],
                ["/bin/cp", "-p", os.path.join(source, "sub", "b.sh"), os.path.join(drive, "b.sh")],
                ["/bin/cp", "-a", source, os.path.join(drive, "copied")],
                ["/usr/bin/rsync", "-a", source + "/", os.path.join(drive, "synced")],
                git + ["init", "-q", os.path.join(drive, "repo")],
                git + ["-C", os.path.join(drive, "repo"), "commit", "-q", "--allow-empty", "-m", "first"],
            )
            for args in steps:
                ran = user.run(args)
                self.assertEqual(ran.code, 0, str(ran))
            # Nothing was opened to others: the modes are the ones the drive shows anyway.
            after = user.run(["/usr/bin/stat", "-c", "%a %u:%g", os.path.join(drive, "kept.txt"), drive])
            self.assertEqual(after.out.split("\n")[0], served.out.strip(), str(after))
            self.assertEqual(after.out.split()[2], "700", f"the drive folder itself: {after}")
            for copy in ("copied", "synced"):
                read = user.read_file(os.path.join(drive, copy, "sub", "b.sh"))
                self.assertEqual((read.code, read.out), (0, "#!/bin/sh\necho b\n"), str(read))
            self.close_ok("N")
        finally:
            user.close_all()
        self.world.check_outside(volume, "NTFS", {"kept.txt": "kept\n", "synced/a.txt": "first\n"})


class BareVolume(UserTest):
    """A volume without a file system, through both daemons: the open names its decrypted
    disk; a program writing that disk keeps the volume open as a file open for writing keeps
    a drive (a close without /force is refused); a forced close goes through, and what the
    program made durable is there when the volume opens again."""

    # Writes at 1 MiB into the disk, makes it durable, says so and holds the disk open.
    WRITER = ("import os, sys, time\n"
              "fd = os.open(sys.argv[1], os.O_RDWR)\n"
              "os.pwrite(fd, sys.argv[2].encode(), 1 << 20)\n"
              "os.fsync(fd)\n"
              "print('written', flush=True)\n"
              "time.sleep(600)\n")

    def test_writer_keeps_it_open(self):
        user = self.world.user
        user.set_platform("NT")
        volume = user.make_volume("bare.vmkv", "NONE", "8MB")
        for platform in DAEMON:
            with self.subTest(daemon=DAEMON[platform]):
                user.set_platform(platform)
                try:
                    self.held_by_its_writer(user, volume, f"kept through {DAEMON[platform]}'s forced close")
                finally:
                    user.close_all()

    def held_by_its_writer(self, user, volume, mark):
        opened = self.open_ok(volume, "X")
        lines = [line for line in opened.out.splitlines() if line.startswith("Decrypted disk: ")]
        self.assertEqual(len(lines), 1, f"the open names no decrypted disk: {opened}")
        disk = lines[0][len("Decrypted disk: "):]
        self.assertIsNone(mount_options(user.drive("X")), "a disk without a file system got a drive folder")
        writer = user.start(["/usr/bin/python3", "-c", self.WRITER, disk, mark])
        try:
            said = writer.stdout.readline().decode().strip()
            self.assertEqual(said, "written", writer.stderr.read().decode() if writer.poll() is not None else "")
            refused = user.close("X")
            self.assertNotEqual(refused.code, 0, f"closed under its writer: {refused}")
            self.assertIn("/force", refused.err, "the refusal says how to close anyway")
            still = user.run(["/usr/bin/test", "-e", disk])
            self.assertEqual(still.code, 0, "the refused close took the decrypted disk away")
            forced = user.vmkopen("/unmap=X", "/force")
            self.assertEqual(forced.code, 0, str(forced))
        finally:
            writer.kill()
            self.world.finish(writer, ["writer"], 60)
        self.open_ok(volume, "X")
        read = user.run(["/usr/bin/python3", "-c",
                         "import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); "
                         "sys.stdout.write(os.pread(fd, int(sys.argv[2]), 1 << 20).decode(errors='replace'))",
                         disk, str(len(mark))])
        self.assertEqual((read.code, read.out), (0, mark), str(read))
        self.close_ok("X")
        user.stop_daemon()


if __name__ == "__main__":
    # A skipped check ends the run with its own code, so that CTest shows it skipped.
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else SKIPPED if result.skipped else 0)
