/*
 * Turns a request's completion status into a positive errno through one stateless switch.
 */
#include "drivers/common/disk_status.h"

#include <cerrno>

#include "engine/driver/device_protocol.h"

int unit_status_errno(uint32_t status) {
    switch (status) {
    case STATUS_SUCCESS: return 0;
    case STATUS_NO_MEDIA_IN_DEVICE: return ENOMEDIUM;
    case STATUS_NO_SUCH_DEVICE: return ENODEV;
    case STATUS_INVALID_PARAMETER: return EINVAL;
    case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
    // An unlisted status counts as a failure; only STATUS_SUCCESS gives 0.
    default: return EIO;
    }
}
