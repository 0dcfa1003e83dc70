/*
 * Checks a volume file from two sides: two functions open its header directly in the calling
 * process, and the third mounts it through a daemon and a vmkopen program, with no state shared
 * between calls.
 */
#include "deployment/tests/volume_check.h"

#include "engine/header/header.h"
#include "utilities/vmkopen/tests/open_fixture.h"

std::string volume_admin_group(const std::string& volume) {
    C_HEADER h;
    // A volume that fails to open also gives the empty string, so the caller cannot tell it from
    // one without a group.
    if (h.open(volume.c_str(), 1) != VE_SUCCESS || !h.has_backdoor()) return {};
    return h.backdoor_groupname();
}

bool volume_opens_with(const std::string& volume, const std::string& password) {
    C_HEADER h;
    return h.open(volume.c_str(), 1) == VE_SUCCESS && h.decrypt_by_password(nullptr, password.c_str()) == VE_SUCCESS;
}

std::string volume_mounts_with(const std::string& vmkopen, const std::string& volume, const std::string& password) {
    vmk_open_test::C_OPEN_WORLD world;
    if (!world.start_daemon()) return "the driver daemon did not start";
    std::string output;
    if (world.run({"/map=" + volume, "/drive=M", "/password=" + password, "/silent", "/sound=no"}, &output, false,
                  vmkopen) != 0)
        return "vmkopen could not open it: " + output;
    const std::string file = world.drive('M') + "/first.txt";
    vmk_open_test::write_text(file, "on the first volume");
    const bool kept = vmk_open_test::read_text(file) == "on the first volume";
    // The read-back result waits until after the unmap, so a mismatch still closes the drive; if
    // the unmap fails too, only that is reported.
    if (world.run({"/unmap=M", "/silent", "/sound=no"}, &output, false, vmkopen) != 0)
        return "vmkopen could not close it: " + output;
    return kept ? "" : "the file written on the drive did not read back";
}
