// A new password in force where it matters: after vmkrekey and after the library's reset
// exports (bound through dlopen), vmkopen opens the volume on a drive of the real driver
// daemon with the new password and refuses the old one.
#include <dlfcn.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>

#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/reset/reset_exports.h"
#include "engine/volume/new_volume.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

// Drives two ways of changing a volume's password and proves each by mounting the volume, not by
// reading its header. The fixture gives each test its own world with a running daemon. Volumes are
// made with the old password in the vols folder, changed, then handed to opens(), which runs
// vmkopen on drive M. The first test changes a plain volume through the vmkrekey program, the
// second changes two branded ones through functions looked up in the library. Both try the old
// password after the change and before the new one.
constexpr char k_old[] = "Old pass 1";
constexpr char k_new[] = "Fresh pass 22";

class RekeyOpen : public ::testing::Test {
protected:
    // A skip returns before world_ is set and the test body does not run, but TearDown still does;
    // its reset() accepts the null pointer.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        world_ = std::make_unique<C_OPEN_WORLD>();
        ASSERT_TRUE(world_->start_daemon());
        std::filesystem::create_directories(world_->folder("vols"));
    }
    void TearDown() override { world_.reset(); }

    // vmkopen's exit code for the volume on drive M with the password; the drive is closed
    // again after a successful open.
    int opens(const std::string& volume, const char* password) {
        const int code = world_->run({"/map=" + volume, "/drive=M", std::string("/password=") + password, "/silent"},
                                     &output_);
        if (code == 0) {
            EXPECT_TRUE(is_mount_point(world_->drive('M')));
            // Frees the letter M, which every call uses, for the next volume. A failed unmap is
            // recorded here, while the caller still gets the code of the open.
            EXPECT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
        }
        return code;
    }

    // A volume made under the brand, as an installation with one makes them.
    std::string branded_volume(C_BRAND_FILE& brand, const char* name) {
        C_FILE_VOLUME_BRAND volume_brand(brand);
        set_library_brand(&volume_brand);
        const std::string path = world_->folder("vols") + "/" + name;
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, path.c_str());
        // EXPECT and not ASSERT: the function returns a value, and leaving here would skip the
        // call that takes the brand out again.
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_old), VE_SUCCESS);
        // volume_brand lives on this stack frame, so the library must drop its pointer before the
        // function returns.
        set_library_brand(nullptr);
        return path;
    }

    std::unique_ptr<C_OPEN_WORLD> world_;
    std::string output_;
};

TEST_F(RekeyOpen, VmkrekeyChangeOpensWithTheNewPasswordOnly) {
    const std::string volume = world_->folder("vols") + "/plain.vmkv";
    make_fat_volume(volume, k_old, {{"note.txt", "kept\n"}});
    ASSERT_EQ(world_->run({"/change=" + volume, std::string("/password=") + k_old, std::string("/newpassword=") + k_new,
                           "/silent", "/sound=no"},
                          &output_, false, VMKREKEY_PATH),
              0)
        << output_;
    EXPECT_EQ(opens(volume, k_old), VE_WRONG_PASSWORD) << output_;
    ASSERT_EQ(opens(volume, k_new), 0) << output_;
}

TEST_F(RekeyOpen, ResetExportsOpenWithTheNewPasswordOnly) {
    C_BRAND_FILE brand;
    // The same 2 goes to made_record() below, so the record given to the administrator's script
    // matches the brand of the volumes.
    vmk_brand_test::load_record(&brand, 2);
    const std::string local = branded_volume(brand, "local.vmkv");
    const std::string remote = branded_volume(brand, "remote.vmkv");

    void* library = dlopen(VMKCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The compiler cannot check these casts: a signature changed in the library has to be changed
    // here by hand.
    auto local_reset = reinterpret_cast<uint32_t (*)(const char*, const char*, const char*)>(
        dlsym(library, "PerformLocalPasswordReset"));
    auto get_request = reinterpret_cast<uint32_t (*)(const char*, char**, char**)>(
        dlsym(library, "GetPasswordResetRequest"));
    auto perform_reset = reinterpret_cast<uint32_t (*)(const char*, const char*, const char*, const char*)>(
        dlsym(library, "PerformPasswordReset"));
    ASSERT_TRUE(local_reset && get_request && perform_reset);

    ASSERT_EQ(local_reset(local.c_str(), vmk_brand_test::k_admin_password, k_new), RESET_DONE);

    // Both strings come back allocated and are freed here with std::free. The request can go once
    // it is in its file, but the key is needed again by perform_reset together with the response.
    char* request = nullptr;
    char* key = nullptr;
    ASSERT_EQ(get_request(remote.c_str(), &request, &key), RESET_DONE);
    const std::string request_file = world_->folder("request.xml");
    write_text(request_file, request);
    std::free(request);
    write_text(world_->folder("brand.record"), vmk_brand_test::record_text(vmk_brand_test::made_record(2)));
    // Passing nullptr makes OpenSSL allocate the number. It needs BN_free, its hex text
    // OPENSSL_free.
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    char* prime = BN_bn2hex(p);
    const std::string response = vmk_brand_test::run_capture(
        "python3 " RESET_ADMIN " " + request_file + " " + world_->folder("brand.record") + " " + prime,
        vmk_brand_test::k_admin_password);
    OPENSSL_free(prime);
    BN_free(p);
    // EXPECT lets the key be freed and the library be closed even when the reset fails.
    EXPECT_EQ(perform_reset(remote.c_str(), response.c_str(), key, k_new), RESET_DONE) << response;
    std::free(key);
    dlclose(library);

    for (const std::string& volume : {local, remote}) {
        SCOPED_TRACE(volume);
        EXPECT_EQ(opens(volume, k_old), VE_WRONG_PASSWORD) << output_;
        EXPECT_EQ(opens(volume, k_new), 0) << output_;
    }
}

}  // namespace
