/*
 * Answers framed control requests: each packet from a unit's socket goes to answer_request, which
 * checks the frame, lets the unit carry out the code and frames status, information and output as
 * the reply. start opens sockets for the units already present before it hooks on_new_unit,
 * through which later units get theirs by the same add_unit. stop unhooks the driver before it
 * stops the sockets.
 */
#include "drivers/nt/control_server.h"

#include <algorithm>
#include <cstring>

#include "drivers/nt/vdisk_driver.h"
#include "engine/common/le.h"

std::vector<unsigned char> answer_request(C_VDISK_UNIT& unit, const unsigned char* packet, size_t length,
                                          bool truncated) {
    VDISK_ANSWER a;
    size_t room = 0;
    // The size is tested before the length field is loaded, and that field must match exactly:
    // with 4 bytes after the head it must say 4.
    if (truncated || length < VDISK_REQUEST_HEAD || vmk::load_le32(packet + 4) != length - VDISK_REQUEST_HEAD) {
        // A request that does not frame its own input is malformed as a whole.
        a.status = VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    } else {
        const uint32_t code = vmk::load_le32(packet);
        room = std::min<size_t>(vmk::load_le32(packet + 8), VDISK_MAX_OUTPUT);
        a = unit.control(code, packet + VDISK_REQUEST_HEAD, length - VDISK_REQUEST_HEAD, room);
    }
    // Failures carry no data; successes and warnings carry what fits the caller's room.
    const bool error = (a.status >> 30) == 3;
    // With 100 bytes of output, information 80 and room 64, 64 bytes are sent, while the
    // information field still says 80.
    const size_t bytes = error ? 0 : std::min({a.output.size(), room, static_cast<size_t>(a.information)});
    std::vector<unsigned char> out(VDISK_ANSWER_HEAD + bytes);
    vmk::store_le32(out.data(), a.status);
    vmk::store_le32(out.data() + 4, a.information);
    if (bytes) std::memcpy(out.data() + VDISK_ANSWER_HEAD, a.output.data(), bytes);
    return out;
}

C_CONTROL_SERVER::C_CONTROL_SERVER(C_VDISK_DRIVER& driver, std::string dev_folder)
    : driver_(driver), sockets_(std::move(dev_folder), VDISK_REQUEST_HEAD + VDISK_MAX_INPUT) {}

C_CONTROL_SERVER::~C_CONTROL_SERVER() { stop(); }

bool C_CONTROL_SERVER::add_unit(C_VDISK_UNIT* unit) {
    return sockets_.add_device(unit->name(), [unit](const unsigned char* packet, size_t length, bool truncated) {
        return answer_request(*unit, packet, length, truncated);
    });
}

bool C_CONTROL_SERVER::start() {
    for (C_VDISK_UNIT* u : driver_.units())
        if (!add_unit(u)) return false;
    if (!sockets_.start()) return false;
    driver_.on_new_unit = [this](C_VDISK_UNIT* u) { add_unit(u); };
    return true;
}

void C_CONTROL_SERVER::stop() {
    // The driver may be gone by a second call.
    if (stopped_) return;
    stopped_ = true;
    driver_.on_new_unit = nullptr;
    sockets_.stop();
}
