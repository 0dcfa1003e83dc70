// The control protocol of a unit, spoken over its real socket to a driver running in
// this process (no disk folder needed: these requests never touch the data path).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "drivers/nt/control_server.h"
#include "drivers/nt/tests/driver_fixture.h"
#include "drivers/nt/vdisk_driver.h"
#include "engine/common/utf16.h"
#include "engine/keys/digest.h"

namespace {

using namespace vmk_test;

// Each test gets a driver, a control server and a small volume file of its own in a fresh
// temporary folder, then sends control codes through the unit's socket as a client would. Requests
// go out as a code, input bytes and room for output; the tests compare the status and the bytes
// that come back. State lasts on the unit between calls within a test, so the order of mounts,
// locks and dismounts matters, and several tests dismount before they mount again. A few checks
// bypass the socket and ask the driver object directly whether a unit exists or is locked.
class ControlProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        std::filesystem::create_directories(dir_.path + "/dev");
        driver_ = std::make_unique<C_VDISK_DRIVER>(
            VDISK_DRIVER_CONFIG{dir_.path + "/disk", dir_.path + "/drives", dir_.path});
        server_ = std::make_unique<C_CONTROL_SERVER>(*driver_, dir_.path + "/dev");
        ASSERT_TRUE(server_->start());
        volume_.path = dir_.path + "/vol.vmkv";
        write_volume(volume_);
    }
    // The server stops before the driver goes, since it was built on a reference to that driver.
    void TearDown() override {
        server_->stop();
        driver_.reset();
    }
    std::string socket(unsigned unit) const { return dir_.path + "/dev/Brennock" + std::to_string(unit); }

    // Declared first, so it is destroyed last, after the driver and the server that were given
    // paths inside it.
    TempDir dir_{"ctl"};
    std::unique_ptr<C_VDISK_DRIVER> driver_;
    std::unique_ptr<C_CONTROL_SERVER> server_;
    TestVolume volume_;
};

// Turns a plain error number into the status a client receives: 132, which is 0x84, comes back as
// 0xE0000084.
constexpr uint32_t E(int32_t code) { return VDISK_ERROR_STATUS(code); }
// The dismount flag as four little-endian bytes; the case table shows that 3 or 5 bytes are
// refused with 106 on an unlocked unit.
const std::vector<uint8_t> NOT_FORCED = {0, 0, 0, 0};

TEST_F(ControlProtocol, CaseTableOnAFreeUnit) {
    DeviceClient dev(socket(0));
    ASSERT_TRUE(dev.connected());
    S_MOUNT_NT good = mount_record(volume_, 'M');
    // Works on a copy of the good record, so a case differs from a mountable one just by its own
    // change and the refusal can be put down to that field.
    const auto with = [&](auto change) {
        S_MOUNT_NT r = good;
        change(r);
        return bytes_of(r);
    };
    // One byte longer than a record. The table also takes the short record from it by leaving off
    // two bytes: 713 - 2 = 711, one less than the 712 of a whole record.
    std::vector<uint8_t> long_record = bytes_of(good);
    long_record.push_back(0);
    // room is the output space the caller offers and bytes the output size expected back; a case
    // that fails expects no output at all.
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> input;
        uint32_t room;
        uint32_t status;
        uint32_t bytes;
    };
    // The cases run in order on one connection to one unit, and none may leave a volume or a lock
    // behind, or later ones would fail for the wrong reason. The edges sit one off the limit: 535
    // against 536 for the status. An offset of 4000 is refused because 7 sectors end at 3584 and 8
    // at 4096. Setting bytes 0 and 2 of the drive changes its first two UTF-16 characters, which
    // makes it "..".
    const Case cases[] = {
        {"status with room 535", IOCTL_VDISK_QUERY_INFO, {}, 535, E(106), 0},
        {"status with room 536", IOCTL_VDISK_QUERY_INFO, {}, 536, 0, 536},
        {"version with room 7", IOCTL_VDISK_VERSION, {}, 7, E(106), 0},
        {"idle minutes with room 3", IOCTL_VDISK_IDLE_MINUTES, {}, 3, E(106), 0},
        {"idle minutes, nothing mounted", IOCTL_VDISK_IDLE_MINUTES, {}, 4, 0, 4},
        {"new device with 3 bytes", IOCTL_VDISK_NEW_DEVICE, {1, 0, 0}, 0, E(106), 0},
        {"dismount with 3 bytes", IOCTL_VDISK_DISMOUNT, {0, 0, 0}, 0, E(106), 0},
        {"dismount with 5 bytes", IOCTL_VDISK_DISMOUNT, {0, 0, 0, 0, 0}, 0, E(106), 0},
        {"dismount of a free unit", IOCTL_VDISK_DISMOUNT, NOT_FORCED, 0, 0, 0},
        {"mount without input", IOCTL_VDISK_MOUNT, {}, 0, E(106), 0},
        {"mount record of 711 bytes", IOCTL_VDISK_MOUNT, std::vector<uint8_t>(long_record.begin(), long_record.end() - 2), 0, E(106), 0},
        {"mount record of 713 bytes", IOCTL_VDISK_MOUNT, long_record, 0, E(106), 0},
        {"empty host path", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { std::memset(r.host_path, 0, 520); }), 0, E(106), 0},
        {"empty drive", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { std::memset(r.drive, 0, 8); }), 0, E(106), 0},
        {"drive that is a path", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.drive[0] = '.'; r.drive[2] = '.'; }), 0, E(106), 0},
        {"data offset zero", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.data_offset = 0; }), 0, E(106), 0},
        {"data offset not whole sectors", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.data_offset = 4000; }), 0, E(106), 0},
        {"refused encryption type 0", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 0; }), 0, E(119), 0},
        {"refused encryption type 4", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 4; }), 0, E(119), 0},
        {"refused encryption type 5", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 5; }), 0, E(119), 0},
        {"refused encryption type 7", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 7; }), 0, E(119), 0},
        {"refused encryption type 8", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 8; }), 0, E(119), 0},
        {"refused encryption type 11", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 11; }), 0, E(119), 0},
        {"refused encryption type 14", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 14; }), 0, E(119), 0},
        {"refused encryption type 21", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.encryption_type = 21; }), 0, E(119), 0},
        {"missing host file", IOCTL_VDISK_MOUNT, with([](S_MOUNT_NT& r) { r.host_path[2 * 5] = 'X'; }), 0, E(20), 0},
        {"unknown code", 0x72FFC, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"disk query with no volume", IOCTL_DISK_GET_LENGTH_INFO, {}, 8, STATUS_NO_MEDIA_IN_DEVICE, 0},
        {"unlock of a unit that is not locked", IOCTL_VDISK_LOCK, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The name of the case is added to any failure below, since the loop would otherwise
        // report the same line for each of them.
        SCOPED_TRACE(c.what);
        const Answer a = dev.call(c.code, c.input, c.room);
        EXPECT_EQ(a.status, c.status) << std::hex << a.status;
        EXPECT_EQ(a.output.size(), c.bytes);
    }
    // After every refused mount the unit is still free and a good record mounts.
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(good)).status, 0u);
}

TEST_F(ControlProtocol, VersionStatusAndAFrameThatLies) {
    DeviceClient dev(socket(0));
    const Answer v = dev.call(IOCTL_VDISK_VERSION, {}, 8);
    ASSERT_EQ(v.status, 0u);
    EXPECT_EQ(v.output, (std::vector<uint8_t>{88, 0, 0, 0, 3, 0, 3, 0}));
    // A head whose input length is not what follows is refused whole.
    std::vector<uint8_t> packet(12 + 4, 0);
    vmk::store_le32(packet.data(), IOCTL_VDISK_DISMOUNT);
    // The head is 12 bytes with the code at 0 and the input length at 4. It claims 712 bytes while
    // 4 follow.
    vmk::store_le32(packet.data() + 4, 712);
    EXPECT_EQ(dev.send_raw(packet).status, E(106));
    // Three bytes are not even a whole head, so there is no length to read from them.
    EXPECT_EQ(dev.send_raw({1, 2, 3}).status, E(106));
    std::vector<uint8_t> huge(12 + VDISK_MAX_INPUT + 100, 0);
    // This head tells the truth about its length, so what gets it refused is an input 100 bytes
    // above VDISK_MAX_INPUT.
    vmk::store_le32(huge.data() + 4, static_cast<uint32_t>(huge.size() - 12));
    EXPECT_EQ(dev.send_raw(huge).status, E(106));
}

TEST_F(ControlProtocol, BusyUnitLockedUnitAndUnlockKeys) {
    DeviceClient dev(socket(0));
    const std::vector<uint8_t> record = bytes_of(mount_record(volume_, 'M'));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, record).status, 0u);
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, record).status, 0xE0000084u) << "132 on a busy unit";
    Answer s = dev.call(IOCTL_VDISK_QUERY_INFO, {}, 536);
    // The first word of the status tells whether a volume is mounted: 1 here, 0 after the
    // dismounts below.
    EXPECT_EQ(vmk::load_le32(s.output.data()), 1u) << "the held volume is untouched";

    // The same code locks and unlocks: without input it locks, with an 8-byte key it unlocks.
    ASSERT_EQ(dev.call(IOCTL_VDISK_LOCK).status, 0u);
    EXPECT_EQ(dev.call(IOCTL_VDISK_LOCK).status, 0u) << "already locked";
    // A locked unit refuses a mount before looking at the input, even a malformed one.
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, {1, 2, 3}).status, E(202));
    // Part of the right key gets 106, not the 142 of a wrong key: the length is judged apart from
    // the content, and a matching prefix gains nothing.
    for (size_t n = 1; n <= 7; ++n)
        EXPECT_EQ(dev.call(IOCTL_VDISK_LOCK, std::vector<uint8_t>(TEST_LOCK_KEY, TEST_LOCK_KEY + n)).status, E(106)) << n;
    std::vector<uint8_t> wrong(TEST_LOCK_KEY, TEST_LOCK_KEY + 8);
    wrong[7] ^= 0x80;  // not the low bit: DES keys ignore it
    EXPECT_EQ(dev.call(IOCTL_VDISK_LOCK, wrong).status, E(142));
    EXPECT_EQ(dev.call(IOCTL_VDISK_LOCK, wrong).status, E(142)) << "any number of attempts";
    EXPECT_TRUE(driver_->unit(0)->locked());
    EXPECT_EQ(dev.call(IOCTL_VDISK_LOCK, std::vector<uint8_t>(TEST_LOCK_KEY, TEST_LOCK_KEY + 8)).status, 0u);
    EXPECT_FALSE(driver_->unit(0)->locked());

    // Locked, a dismount is forced whatever its flag says, and its input is not looked at.
    const std::vector<uint8_t> dismount_inputs[] = {NOT_FORCED, {}, {0, 0, 0}, {0, 0, 0, 0, 0}};
    for (const std::vector<uint8_t>& input : dismount_inputs) {
        SCOPED_TRACE(input.size());
        // The first pass can still find the volume mounted above, while later ones follow a
        // dismount. Mounting only when the status says 0 avoids the 132 of a busy unit.
        if (vmk::load_le32(dev.call(IOCTL_VDISK_QUERY_INFO, {}, 536).output.data()) == 0) {
            ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, record).status, 0u);
        }
        ASSERT_EQ(dev.call(IOCTL_VDISK_LOCK).status, 0u);
        // The empty, 3-byte and 5-byte inputs succeed here although the wrong lengths get 106 on
        // an unlocked unit.
        EXPECT_EQ(dev.call(IOCTL_VDISK_DISMOUNT, input).status, 0u);
        s = dev.call(IOCTL_VDISK_QUERY_INFO, {}, 536);
        EXPECT_EQ(vmk::load_le32(s.output.data()), 0u);
        // The dismount clears the lock as well; otherwise the mount of the next pass would get
        // 202.
        EXPECT_FALSE(driver_->unit(0)->locked());
    }

    // Locking a free unit only marks it: mounts get 202 until any unlock clears it.
    ASSERT_EQ(dev.call(IOCTL_VDISK_LOCK).status, 0u);
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, record).status, E(202));
    EXPECT_EQ(dev.call(IOCTL_VDISK_LOCK, {9, 9, 9, 9, 9, 9, 9, 9}).status, 0u);
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, record).status, 0u);
}

TEST_F(ControlProtocol, UnitStatusKeepsTheCallersPathAsGiven) {
    // A UNC-style name resolves below the driver's base folder here, so the file can exist.
    const std::string unc = "\\\\server\\share\\v.vmkv";
    TestVolume v = volume_;
    // A backslash is an ordinary character in a Linux file name, so the whole UNC-style text names
    // one file directly in the temporary folder.
    v.path = dir_.path + "/" + unc;
    write_volume(v);
    S_MOUNT_NT r = mount_record(v, 'Q');
    // Clears the path that mount_record put there, so that no tail of it is left behind the
    // shorter name.
    std::memset(r.host_path, 0, sizeof r.host_path);
    ASSERT_TRUE(vmk::utf8_to_utf16le(unc, r.host_path, sizeof r.host_path));
    DeviceClient dev(socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(r)).status, 0u);
    // Room 600 is enough for both parts: 536 bytes of status and the 21 characters of the path
    // make 557.
    const Answer s = dev.call(IOCTL_VDISK_QUERY_INFO, {}, 600);
    ASSERT_EQ(s.output.size(), 536u + unc.size()) << "the status, then the full path";
    EXPECT_EQ(std::string(s.output.begin() + 536, s.output.end()), unc);
    std::string path;
    // The path field takes 520 bytes from offset 8, so it ends at 528, where the drive text
    // checked below begins.
    ASSERT_TRUE(vmk::utf16le_to_utf8(s.output.data() + 8, 520, &path));
    EXPECT_EQ(path, unc);
    EXPECT_EQ(vmk::load_le32(s.output.data() + 4), 0u) << "unit 0 is fixed";
    EXPECT_EQ(std::vector<uint8_t>(s.output.begin() + 528, s.output.begin() + 534),
              (std::vector<uint8_t>{'Q', 0, ':', 0, 0, 0}));
}

// A path the record's UTF-16 field cannot hold (longer than it, or not UTF-8) follows the
// record whole; the status gives it back after itself to a caller with room for it.
TEST_F(ControlProtocol, FullPathAfterTheRecord) {
    // Split over a folder and a file because a single name is limited to 255 bytes on the usual
    // Linux file systems. Together they pass 400 characters, while the 520-byte field holds 260
    // UTF-16 units.
    const std::string deep = dir_.path + "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    // The second name is short but not UTF-8: 0xE9 opens a three-byte sequence and a plain dot
    // follows it, so it has no UTF-16 form to put in the record.
    const std::string names[] = {deep + "/" + std::string(200, 'v') + ".vmkv", dir_.path + "/caf\xE9.vmkv"};
    DeviceClient dev(socket(0));
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        TestVolume v = volume_;
        v.path = name;
        write_volume(v);
        S_MOUNT_NT r = mount_record(v, 'Q');
        // With the field left empty, the path has to come from the bytes after the record.
        std::memset(r.host_path, 0, sizeof r.host_path);
        std::vector<uint8_t> request = bytes_of(r);
        request.insert(request.end(), name.begin(), name.end());
        ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, request).status, 0u);
        EXPECT_EQ(dev.call(IOCTL_VDISK_QUERY_INFO, {}, 536).output.size(), 536u) << "no room, no path";
        const Answer s = dev.call(IOCTL_VDISK_QUERY_INFO, {}, 536 + MOUNT_FULL_PATH_MAX);
        ASSERT_GT(s.output.size(), 536u);
        EXPECT_EQ(vmk::load_le32(s.output.data()), 1u);
        EXPECT_EQ(std::string(s.output.begin() + 536, s.output.end()), name);
        // Frees the unit for the next name, whose mount would otherwise be refused as busy.
        ASSERT_EQ(dev.call(IOCTL_VDISK_DISMOUNT, NOT_FORCED).status, 0u);
    }
    // A zero inside the path, or no path anywhere, is no request.
    S_MOUNT_NT r = mount_record(volume_, 'Q');
    std::memset(r.host_path, 0, sizeof r.host_path);
    std::vector<uint8_t> request = bytes_of(r);
    // The zero is added as a counted string, because a literal with a zero inside would be cut
    // there when it is turned into a std::string.
    const std::string zero_inside = volume_.path + std::string(1, '\0') + "x";
    request.insert(request.end(), zero_inside.begin(), zero_inside.end());
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, request).status, E(106));
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(r)).status, E(106));
    std::vector<uint8_t> too_long = bytes_of(r);
    // One byte more than MOUNT_FULL_PATH_MAX. The slash set next is the first byte after the
    // record, so the text still begins like an absolute path.
    too_long.resize(too_long.size() + MOUNT_FULL_PATH_MAX + 1, 'p');
    too_long[sizeof r] = '/';
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, too_long).status, E(106));
}

TEST_F(ControlProtocol, HostFilesThatAreNotVolumesAreRefusedWithoutHanging) {
    const std::string fifo = dir_.path + "/fifo.vmkv";
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here; a
    // mount that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir_.path + "/folder.vmkv");
    TestVolume shortened = volume_;
    shortened.path = dir_.path + "/short.vmkv";
    write_volume(shortened);
    S_MOUNT_NT short_record = mount_record(shortened, 'M');
    // Past the first 4096 bytes just 100 remain of the 512 that sector 0 needs.
    std::filesystem::resize_file(shortened.path, 4096 + 100);  // sector 0 cannot be read
    DeviceClient dev(socket(0));
    for (const std::string& p : {fifo, dir_.path + "/folder.vmkv"}) {
        SCOPED_TRACE(p);
        S_MOUNT_NT r = mount_record(volume_, 'M');
        std::memset(r.host_path, 0, sizeof r.host_path);
        ASSERT_TRUE(vmk::utf8_to_utf16le(p, r.host_path, sizeof r.host_path));
        EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(r)).status, E(20));
    }
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(short_record)).status, E(20));
    EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(volume_, 'M'))).status, 0u);
}

TEST_F(ControlProtocol, NewUnitsTakeTheLowestFreeNumberAndGetTheirSocket) {
    DeviceClient dev(socket(0));
    EXPECT_EQ(dev.call(IOCTL_VDISK_NEW_DEVICE, {1, 0, 0, 0}).status, 0u);
    // The reply can arrive before the new unit's socket accepts connections, so the test polls
    // with short-lived clients before it opens the one it keeps.
    ASSERT_TRUE(wait_for([&] { return DeviceClient(socket(1)).connected(); }));
    DeviceClient one(socket(1));
    const Answer s = one.call(IOCTL_VDISK_QUERY_INFO, {}, 536);
    EXPECT_EQ(vmk::load_le32(s.output.data() + 4), 1u) << "made removable";
    // Idle minutes and version answer the same on every unit.
    EXPECT_EQ(one.call(IOCTL_VDISK_VERSION, {}, 8).output, dev.call(IOCTL_VDISK_VERSION, {}, 8).output);
    // Asked through unit 1 this time: a new unit can be made from any of the two open sockets, and
    // with 0 and 1 taken the lowest free number is 2.
    const Answer g = one.call(IOCTL_VDISK_NEW_DEVICE, {0, 0, 0, 0});
    EXPECT_EQ(g.status, 0u);
    EXPECT_NE(driver_->unit(2), nullptr);
}

TEST_F(ControlProtocol, PeersOfAnotherUserAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string path = socket(0);
    // Opens the folders and the socket to everyone, so that file permissions do not stop the child
    // and the refusal has to come from the server itself.
    ASSERT_EQ(::chmod(dir_.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_.path + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    // The child leaves through _exit on each path, so it never runs the fixture's teardown or the
    // rest of the test program on its copy of the parent's state.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would not be permitted.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        DeviceClient dev(path);
        if (!dev.connected()) _exit(4);
        const Answer a = dev.call(IOCTL_VDISK_VERSION, {}, 8);
        // The exit code tells the parent what happened: 0 for no answer, 1 for an answer, 3 when
        // the user could not be changed and 4 when the connection failed.
        _exit(a.status == 0xFFFFFFFFu ? 0 : 1);  // no answer: the daemon hung up
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(ControlProtocol, DiskQueriesAnswerFromTheMountRecord) {
    TestVolume big = volume_;
    big.path = dir_.path + "/big.vmkv";
    big.cylinders = 100;
    write_volume(big);
    S_MOUNT_NT r = mount_record(big, 'M');
    r.sectors_per_track = 63;
    r.tracks_per_cylinder = 255;
    // The length follows from the geometry: 100 cylinders * 255 tracks * 63 sectors * 512 bytes =
    // 822528000, behind the 4096 bytes before the data. The file is only extended, not filled.
    std::filesystem::resize_file(big.path, 4096 + uint64_t{822528000});
    DeviceClient dev(socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(r)).status, 0u);
    // The first query after a mount is told to verify; then it is answered.
    EXPECT_EQ(dev.call(IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24).status, STATUS_VERIFY_REQUIRED);
    Answer g = dev.call(IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24);
    ASSERT_EQ(g.status, 0u);
    ASSERT_EQ(g.output.size(), 24u);
    EXPECT_EQ(vmk::load_le32(g.output.data()), 100u);
    EXPECT_EQ(vmk::load_le32(g.output.data() + 8), 12u) << "fixed media";
    EXPECT_EQ(vmk::load_le32(g.output.data() + 12), 255u);
    EXPECT_EQ(vmk::load_le32(g.output.data() + 16), 63u);
    EXPECT_EQ(vmk::load_le32(g.output.data() + 20), 512u);
    EXPECT_EQ(dev.call(IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 23).status, STATUS_BUFFER_TOO_SMALL);
    Answer len = dev.call(IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    // The length is a 64-bit little-endian number, put together from its low and high halves.
    EXPECT_EQ(vmk::load_le32(len.output.data()) | (uint64_t{vmk::load_le32(len.output.data() + 4)} << 32), 822528000u);
    Answer p = dev.call(IOCTL_DISK_GET_PARTITION_INFO, {}, 32);
    ASSERT_EQ(p.output.size(), 32u);
    EXPECT_EQ(vmk::load_le32(p.output.data() + 8), 822528000u);
    EXPECT_EQ(vmk::load_le32(p.output.data() + 16), 1u) << "hidden sectors";
    EXPECT_EQ(p.output[24], PARTITION_FAT16);
    EXPECT_EQ(p.output[26], 1) << "recognised";
    Answer layout = dev.call(IOCTL_DISK_GET_DRIVE_LAYOUT, {}, 40);
    ASSERT_EQ(layout.output.size(), 40u);
    EXPECT_EQ(vmk::load_le32(layout.output.data()), 1u);
    EXPECT_EQ(vmk::load_le32(layout.output.data() + 4), 0xC0FFEEu);
    // The layout is an 8-byte head and one 32-byte entry, 40 in all, and the entry must equal the
    // partition answer byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(layout.output.begin() + 8, layout.output.end()), p.output);
    Answer ex = dev.call(IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144);
    ASSERT_EQ(ex.output.size(), 144u);
    EXPECT_EQ(vmk::load_le32(ex.output.data() + 16), 822528000u);
    EXPECT_EQ(ex.output[32], PARTITION_FAT16);
    EXPECT_EQ(vmk::load_le32(ex.output.data() + 36), 1u);
    std::vector<uint8_t> verify(16, 0);
    vmk::store_le32(verify.data() + 4, 0);
    // Starts at 822527488, so 512 bytes end exactly at the end of the disk and pass, while 513
    // reach one byte beyond and are refused.
    vmk::store_le32(verify.data(), 822528000u - 512);
    vmk::store_le32(verify.data() + 8, 512);
    EXPECT_EQ(dev.call(IOCTL_DISK_VERIFY, verify).status, 0u);
    vmk::store_le32(verify.data() + 8, 513);
    EXPECT_EQ(dev.call(IOCTL_DISK_VERIFY, verify).status, STATUS_NONEXISTENT_SECTOR);
    EXPECT_EQ(dev.call(IOCTL_DISK_IS_WRITABLE).status, 0u);

    // The change counter grows with a lock and an unlock.
    const uint32_t before = vmk::load_le32(dev.call(IOCTL_DISK_CHECK_VERIFY, {}, 4).output.data());
    ASSERT_EQ(dev.call(IOCTL_VDISK_LOCK).status, 0u);
    EXPECT_EQ(dev.call(IOCTL_DISK_GET_LENGTH_INFO, {}, 8).status, STATUS_NO_MEDIA_IN_DEVICE);
    ASSERT_EQ(dev.call(IOCTL_VDISK_LOCK, std::vector<uint8_t>(TEST_LOCK_KEY, TEST_LOCK_KEY + 8)).status, 0u);
    // An unlock asks for a new verify just as a mount does. This call uses up that refusal, so the
    // next one can return the counter.
    EXPECT_EQ(dev.call(IOCTL_STORAGE_CHECK_VERIFY, {}, 4).status, STATUS_VERIFY_REQUIRED);
    const Answer after = dev.call(IOCTL_STORAGE_CHECK_VERIFY, {}, 4);
    ASSERT_EQ(after.output.size(), 4u);
    EXPECT_EQ(vmk::load_le32(after.output.data()), before + 2);
}

TEST_F(ControlProtocol, MountManagerQueries) {
    TestVolume other = volume_;
    other.path = dir_.path + "/other.vmkv";
    write_volume(other);
    DeviceClient dev(socket(0));
    // Leaves the unit free again through a forced dismount, so it can be called repeatedly. It
    // uses EXPECT because the ASSERT macros return without a value and cannot stand in a lambda
    // that returns one.
    const auto unique_id = [&](const TestVolume& v) {
        EXPECT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'M'))).status, 0u);
        const Answer a = dev.call(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 100);
        EXPECT_EQ(dev.call(IOCTL_VDISK_DISMOUNT, {1, 0, 0, 0}).status, 0u);
        return a.output;
    };
    const std::vector<uint8_t> first = unique_id(volume_);
    // A 2-byte length and 64 bytes of text: the 16 digest bytes give 32 hex digits, each two bytes
    // wide in UTF-16.
    ASSERT_EQ(first.size(), 66u);
    EXPECT_EQ(vmk::load_le16(first.data()), 64);
    EXPECT_EQ(unique_id(volume_), first) << "same file, same ID";
    EXPECT_NE(unique_id(other), first);

    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(volume_, 'M'))).status, 0u);
    // The ID is the MD5 of the UTF-16 "\DosDevices\<path>", last byte first, in hex.
    std::string stored = "\\DosDevices\\" + volume_.path;
    std::vector<uint8_t> stored16;
    // Widening each byte with a zero is right UTF-16 only for ASCII, which the temporary path has
    // to be for the digest to match.
    for (char c : stored) {
        stored16.push_back(static_cast<uint8_t>(c));
        stored16.push_back(0);
    }
    uint8_t digest[16];
    hash_buffer(digest, 16, stored16.data(), stored16.size());
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", digest[15]);
    // The text starts at byte 2, after the length, and the low byte of each character comes first,
    // so the first two digits are at 2 and 4.
    EXPECT_EQ(first[2], hex[0]);
    EXPECT_EQ(first[4], hex[1]);

    // With too little room for the 66 bytes the caller still learns the length it needs, 64; with
    // 3 bytes of room it gets only an error.
    Answer small = dev.call(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 10);
    EXPECT_EQ(small.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(vmk::load_le16(small.output.data()), 64);
    EXPECT_EQ(dev.call(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 3).status, STATUS_BUFFER_TOO_SMALL);

    Answer name = dev.call(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 100);
    ASSERT_EQ(name.status, 0u);
    std::string text;
    ASSERT_TRUE(vmk::utf16le_to_utf8(name.output.data() + 2, vmk::load_le16(name.output.data()), &text));
    EXPECT_EQ(text, "\\Device\\Brennock0");
    Answer link = dev.call(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 100);
    ASSERT_EQ(link.status, 0u);
    EXPECT_EQ(link.output[0], 0);
    // The link answer has a flag at 0, the text length in bytes at 2 and the text from 4.
    ASSERT_TRUE(vmk::utf16le_to_utf8(link.output.data() + 4, vmk::load_le16(link.output.data() + 2), &text));
    EXPECT_EQ(text, "\\DosDevices\\M:");
    EXPECT_EQ(dev.call(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 5).status, STATUS_BUFFER_TOO_SMALL);
    // The 14 characters of the link need 4 + 28 = 32 bytes. Room for 10 brings back only the 6
    // fixed bytes, and room for 5 is refused.
    EXPECT_EQ(dev.call(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 10).output.size(), 6u);

    // An old ID that claims more bytes than it brings is cut to what came.
    std::vector<uint8_t> old_id = {200, 0, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(dev.call(IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY, {1, 0}, 212).status, STATUS_INVALID_PARAMETER);
    // Room 11 is one byte short of the 12-byte head, so not even the head can be given.
    EXPECT_EQ(dev.call(IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY, old_id, 11).status, STATUS_INVALID_PARAMETER);
    Answer full = dev.call(IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY, old_id, 212);
    ASSERT_EQ(full.status, 0u);
    ASSERT_EQ(full.output.size(), 212u);
    EXPECT_EQ(vmk::load_le32(full.output.data()), 200u);
    EXPECT_EQ(vmk::load_le16(full.output.data() + 4), 12);
    // The old ID claimed 200 bytes but brought 4, and 4 is what is reported. It lies at offset 12
    // and the new ID at 112, where its 64 bytes end at 176, inside the 212 returned.
    EXPECT_EQ(vmk::load_le16(full.output.data() + 6), 4);
    EXPECT_EQ(vmk::load_le16(full.output.data() + 8), 112);
    EXPECT_EQ(vmk::load_le16(full.output.data() + 10), 64);
    EXPECT_EQ(0, std::memcmp(full.output.data() + 12, "abcd", 4));
    EXPECT_EQ(0, std::memcmp(full.output.data() + 112, first.data() + 2, 64));
    // The same request with the same room now brings just the 12-byte head, so the answer depends
    // on the call before it and the full one has to be checked first.
    Answer again = dev.call(IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY, old_id, 212);
    EXPECT_EQ(again.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(again.output.size(), 12u);
    EXPECT_EQ(dev.call(IOCTL_MOUNTDEV_LINK_CREATED).status, 0u);
}

}  // namespace
