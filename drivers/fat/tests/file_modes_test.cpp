// The modes a FAT drive shows: FAT keeps no modes, so every file may run, as the kernel's
// FAT shows them, and the read-only attribute takes the write bits away; nothing is shown
// open to group or others, since a drive folder is its owner's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "drivers/fat/tests/fat_test_support.h"

using namespace fat_test;

TEST(FatFileModes, AProgramKeptOnTheDriveRuns)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 65536, "-F 32");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    {
        C_DRIVE drive;
        std::string out;
        ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
        write_file(tmp / "hello.sh", "#!/bin/sh\necho \"ran with $1\"\n");
        ASSERT_EQ(run("cp " + quote(tmp / "hello.sh") + " " + quote(mnt + "/hello.sh")).status, 0);
        ASSERT_EQ(::mkdir((mnt + "/tools").c_str(), 0755), 0);
        ASSERT_EQ(run("cp " + quote(tmp / "hello.sh") + " " + quote(mnt + "/tools/again.sh")).status, 0);
        const S_RUN r = run(quote(mnt + "/hello.sh") + " one && cd " + quote(mnt + "/tools") + " && ./again.sh two");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "ran with one\nran with two\n");

        struct S_MODE {
            const char* path;
            mode_t chmod_to;  // 0: left as made
            mode_t shown;
        } modes[] = {
            {"/hello.sh", 0, S_IFREG | 0700},
            {"/tools", 0, S_IFDIR | 0700},
            {"/tools/again.sh", 0444, S_IFREG | 0500},  // the read-only attribute
            {"/tools/again.sh", 0644, S_IFREG | 0700},  // and off again
        };
        for (const S_MODE& m : modes) {
            SCOPED_TRACE(m.path);
            if (m.chmod_to != 0) {
                ASSERT_EQ(::chmod((mnt + m.path).c_str(), m.chmod_to), 0);
            }
            struct stat st {};
            ASSERT_EQ(::stat((mnt + m.path).c_str(), &st), 0);
            // Owner bits as the umask of whoever serves the drive lets them.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(st.st_mode, m.shown & ~mask) << std::oct << st.st_mode;
        }
        EXPECT_EQ(drive.stop(), 0);
    }
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/tools/again.sh"), read_file(tmp / "hello.sh"));
}
