// Emptying an installation folder as root: links are removed but never followed, other
// file systems mounted inside (a bind mount, a FUSE drive folder) are not entered, dot names
// and unconfirmed volume files stay, and the root, top-level and home folders are refused.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files/folder_removal.h"
#include "platform/tests/fat_drive_server.h"
#include "platform/tests/test_util.h"

namespace fs = std::filesystem;

namespace {

// Missing parent folders are made first, so the tests can name deep paths directly. An existing
// file is overwritten.
void write(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// lstat looks at the name itself, so a link counts as existing whatever became of its target. With
// stat, a link left behind with its target gone would pass for removed.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An empty result means that the path was not reported, which lets a test check for the absence of
// a report with the same call.
std::string reason_for(const std::vector<REMOVAL_LEFT>& left, const std::string& path) {
    for (const REMOVAL_LEFT& item : left)
        if (item.path == path) return item.reason;
    return {};
}

// Builds an installation folder next to an outside folder that must survive every test. The
// installation holds plain files, dot names at several depths, volume files and links, and its
// links all point into the outside folder, so following one by mistake would do damage that
// expect_outside_intact can see.
class FolderRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = temp_ / "prefix";
        outside_ = temp_ / "outside";
        write(outside_ + "/keep.txt", "mine");
        write(outside_ + "/elsewhere.vmkv", "volume");
        write(install_ + "/vmkopen");
        write(install_ + "/lib/deep/libthing.so");
        write(install_ + "/.keepme", "settings of someone");
        write(install_ + "/.git/config");
        write(install_ + "/help/.hidden");
        write(install_ + "/Team.VMKV", "volume");
        write(install_ + "/Team.VMKV:Backup", "header copy");
        write(install_ + "/data/old.vmkv", "volume");
        // There is one link to a plain file, one to a folder and one whose own name looks like a
        // volume file, since each could be handled by a different rule.
        fs::create_symlink(outside_ + "/keep.txt", install_ + "/link-to-file");
        fs::create_symlink(outside_, install_ + "/link-to-folder");
        fs::create_symlink(outside_ + "/elsewhere.vmkv", install_ + "/linked.vmkv");
    }

    void expect_outside_intact() {
        EXPECT_TRUE(exists(outside_ + "/keep.txt"));
        EXPECT_TRUE(exists(outside_ + "/elsewhere.vmkv"));
    }

    vmk_test::TempDir temp_;
    std::string install_, outside_;
};

TEST_F(FolderRemoval, VolumesGoOnlyWhenConfirmedAndNothingOutsideIsReached) {
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
        // The tree is rebuilt for each round. It must be gone before SetUp runs again, because
        // create_symlink throws when the name exists; remove_all deletes the links without
        // following them.
        fs::remove_all(install_);
        SetUp();
        REMOVAL_RULES rules;
        rules.remove_volume_files = confirmed;
        std::vector<REMOVAL_LEFT> left;
        // Keeping a volume makes the result false, while keeping dot names does not: the confirmed
        // round returns true although .git and help are still there.
        EXPECT_EQ(remove_folder_contents(install_, rules, &left), confirmed);

        // linked.vmkv goes even in the unconfirmed round, because it is a link and not a volume
        // file itself.
        for (const char* gone : {"/vmkopen", "/lib", "/link-to-file", "/link-to-folder", "/linked.vmkv"})
            EXPECT_FALSE(exists(install_ + gone)) << gone;
        // help stays only for the dot name inside it, and .git/config shows that a dot folder
        // keeps its contents too.
        for (const char* kept : {"/.keepme", "/.git/config", "/help/.hidden"}) EXPECT_TRUE(exists(install_ + kept)) << kept;
        expect_outside_intact();
        EXPECT_TRUE(exists(install_));
        for (const char* volume : {"/Team.VMKV", "/Team.VMKV:Backup", "/data/old.vmkv"}) {
            EXPECT_EQ(exists(install_ + volume), !confirmed) << volume;
            EXPECT_EQ(reason_for(left, install_ + volume), confirmed ? "" : "a volume file; kept") << volume;
        }
        // Only the kept volumes are reported: a folder left because of them or of a dot
        // name is no failure of its own.
        EXPECT_EQ(left.size(), confirmed ? 0u : 3u);
        // data holds nothing but a volume, so it goes exactly when that volume goes.
        EXPECT_EQ(exists(install_ + "/data"), !confirmed);
    }
}

TEST_F(FolderRemoval, RefusedFoldersAreNotTouched) {
    const std::string home = temp_ / "home/ann";
    write(home + "/notes.txt");
    // HOME points into the temporary folder, so the rows about home folders do not depend on the
    // account running the test.
    vmk_test::ScopedEnv home_env("HOME", home.c_str());
    fs::create_symlink(install_, temp_ / "prefix-link");
    // "/usr/" and the home folder with "/." at its end are other spellings of a refused folder and
    // must be refused for the same reason. The rows "/" and "/usr" name the real folders of the
    // machine, so the refusal has to come before the first removal.
    struct CASE {
        std::string folder;
        std::string reason;
    } cases[] = {
        {"/", "the root folder"},
        {"/usr", "a top-level folder"},
        {"/usr/", "a top-level folder"},
        {"relative/prefix", "not an absolute path"},
        {home, "a home folder"},
        {home + "/.", "a home folder"},
        {temp_ / "home", "holds the home folder " + home},
        {temp_ / "prefix-link", "a symbolic link"},
        {install_ + "/vmkopen", "not a folder"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(folder_removal_refusal(c.folder), c.reason);
        std::vector<REMOVAL_LEFT> left;
        REMOVAL_RULES rules;
        // Removing the folder itself is asked for as well, the most far-reaching request, and it
        // must change nothing about the refusal.
        rules.remove_folder = true;
        EXPECT_FALSE(remove_folder_contents(c.folder, rules, &left));
        // This must stop the test on a mismatch, as the next line reads the first element.
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].reason, c.reason + "; nothing removed");
    }
    EXPECT_TRUE(exists(home + "/notes.txt"));
    EXPECT_TRUE(exists(install_ + "/vmkopen"));
    // The ordinary installation folder gives an empty reason, which shows that the check does not
    // simply refuse everything.
    EXPECT_EQ(folder_removal_refusal(install_), "");
}

TEST_F(FolderRemoval, OtherFileSystemsInsideAreNotEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string bound = install_ + "/bound";
    const std::string drive = install_ + "/Drives/M";
    fs::create_directories(bound);
    fs::create_directories(drive);
    // A bind mount inside the same file system has the same device number as the folder around it,
    // so comparing device numbers alone would not notice it.
    if (::mount(outside_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mounts";
    // The unmount sits in a destructor so that it also runs when a later check fails or skips the
    // test. Locals are destroyed before the fixture's members, so the mount is gone before the
    // temporary folder is. MNT_DETACH works even while something still uses the mount.
    struct UNBIND {
        std::string folder;
        ~UNBIND() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unbind{bound};
    const std::string image = temp_ / "fat.img";
    // mkfs.fat counts in blocks of 1024 bytes, so this makes an image of 1 MiB.
    ASSERT_EQ(std::system(("/usr/sbin/mkfs.fat -C " + image + " 1024 >/dev/null").c_str()), 0);
    write(temp_ / "onfat.txt", "fat");
    ASSERT_EQ(std::system(("/usr/bin/mcopy -i " + image + " " + (temp_ / "onfat.txt") + " ::ONFAT.TXT").c_str()), 0);
    vmk_test::FatDriveServer server(VMKFATDRIVE_PATH);
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !server.start(image, drive)) GTEST_SKIP() << "no FUSE";

    REMOVAL_RULES rules;
    // Volumes are confirmed here, so the mounts are what makes the result false.
    rules.remove_volume_files = true;
    std::vector<REMOVAL_LEFT> left;
    EXPECT_FALSE(remove_folder_contents(install_, rules, &left));
    EXPECT_EQ(reason_for(left, bound), "another file system is mounted there; not entered");
    EXPECT_EQ(reason_for(left, drive), "another file system is mounted there; not entered");
    EXPECT_TRUE(exists(outside_ + "/keep.txt"));
    EXPECT_TRUE(exists(outside_ + "/elsewhere.vmkv"));
    // Looking through the mount shows both that it is still in place and that its file was left
    // alone.
    EXPECT_TRUE(exists(drive + "/ONFAT.TXT"));
    // The rest of the tree is still emptied; a mount inside does not stop the whole removal.
    EXPECT_FALSE(exists(install_ + "/vmkopen"));
    EXPECT_FALSE(exists(install_ + "/Team.VMKV"));
}

// In a folder it shares with others an installation takes only what it lists: never through
// a link on the way, never out of the folder, folders on the way only once left empty.
TEST_F(FolderRemoval, ListedEntriesGoAndNothingElse) {
    write(install_ + "/otherprog", "theirs");
    write(install_ + "/lib/deep/theirs.so", "theirs");
    // This gives the listed link-to-folder/libthing.so a real target, so following the link would
    // delete a file and be noticed.
    write(outside_ + "/libthing.so", "outside");
    REMOVAL_RULES rules;
    std::vector<REMOVAL_LEFT> left;
    // The list mixes entries that may go with ones that lead through a link, climb out with "..",
    // start at the root, hold an empty part, name a folder or a volume, or do not exist.
    const std::vector<std::string> names = {"vmkopen", "lib/deep/libthing.so", "link-to-folder/libthing.so",
                                            "link-to-file", "../outside/keep.txt", "/etc/passwd", "a//b",
                                            "data", "Team.VMKV", "never/was/there"};
    EXPECT_FALSE(remove_listed_entries(install_, names, rules, &left));

    for (const char* gone : {"/vmkopen", "/lib/deep/libthing.so", "/link-to-file"})
        EXPECT_FALSE(exists(install_ + gone)) << gone;
    // theirs.so was not listed, so it stays and keeps lib/deep from being removed as an empty
    // folder.
    for (const char* kept : {"/otherprog", "/lib/deep/theirs.so", "/data/old.vmkv", "/Team.VMKV", "/link-to-folder"})
        EXPECT_TRUE(exists(install_ + kept)) << kept;
    expect_outside_intact();
    EXPECT_TRUE(exists(outside_ + "/libthing.so"));
    EXPECT_NE(reason_for(left, install_ + "/link-to-folder/libthing.so"), "") << "never followed";
    // The report joins the folder, a slash and the name as it was listed, hence the double slash
    // before etc.
    for (const char* outside : {"/../outside/keep.txt", "//etc/passwd", "/a//b"})
        EXPECT_EQ(reason_for(left, install_ + outside), "names a place outside the folder; skipped") << outside;
    EXPECT_EQ(reason_for(left, install_ + "/data"), "a folder; kept");
    EXPECT_EQ(reason_for(left, install_ + "/Team.VMKV"), "a volume file; kept");
    // Of the ten names three are removed and six are reported. never/was/there is neither: a
    // listed name that does not exist is no failure.
    EXPECT_EQ(left.size(), 6u);

    // A folder on the way goes once the installation's files were all it held.
    write(install_ + "/python/vellumarkcom/__init__.py");
    left.clear();
    // Removing the one file empties vellumarkcom and then python, so both levels go.
    EXPECT_TRUE(remove_listed_entries(install_, {"python/vellumarkcom/__init__.py"}, rules, &left));
    EXPECT_FALSE(exists(install_ + "/python"));
    EXPECT_TRUE(exists(install_));
}

TEST_F(FolderRemoval, AMenuFolderGoesWholeWithItsDotNames) {
    const std::string menu = temp_ / "applications/Vellumark Utilities";
    write(menu + "/Open Volume.desktop");
    write(menu + "/.directory");
    write(menu + "/sub/entry.desktop");
    REMOVAL_RULES rules;
    // With the default rules .directory would stay and hold the folder in place.
    rules.keep_dot_names = false;
    rules.remove_folder = true;
    std::vector<REMOVAL_LEFT> left;
    EXPECT_TRUE(remove_folder_contents(menu, rules, &left));
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(exists(menu));
    // The parent is now empty too, but the removal ends at the folder it was given.
    EXPECT_TRUE(exists(temp_ / "applications"));

    // A missing folder is reported, not taken for removed.
    left.clear();
    EXPECT_FALSE(remove_folder_contents(menu, rules, &left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, menu);
}

// The search has to agree with the removal: it finds volumes at any depth, but does not count
// those reached through a link or below a dot name, which the removal would not delete either.
TEST_F(FolderRemoval, VolumeFilesAreFoundInTheTreeOnly) {
    EXPECT_TRUE(folder_holds_volume_files(install_));
    fs::remove(install_ + "/Team.VMKV");
    // The side file is removed too, as its name alone counts as a volume file.
    fs::remove(install_ + "/Team.VMKV:Backup");
    EXPECT_TRUE(folder_holds_volume_files(install_)) << "data/old.vmkv";
    fs::remove(install_ + "/data/old.vmkv");
    // linked.vmkv and link-to-folder/elsewhere.vmkv lie outside.
    EXPECT_FALSE(folder_holds_volume_files(install_));
    // The only volume left inside the tree is now below a dot folder, and the answer stays false.
    write(install_ + "/.old/hidden.vmkv");
    EXPECT_FALSE(folder_holds_volume_files(install_));
    // The ending is compared without regard to case and may be followed by ":Backup", but by no
    // other suffix. A name that is nothing but the ending does not count.
    for (const char* name : {"a.vmkv", "A.VmKv", "a.vmkv:Backup", "x.VMKV:BACKUP"}) EXPECT_TRUE(is_volume_file_name(name)) << name;
    for (const char* name : {".vmkv", "a.vmkvx", "a.vmk", "vmkv", "a.vmkv:Other"}) EXPECT_FALSE(is_volume_file_name(name)) << name;
}

}  // namespace
