/*
 * Presents the volume in a slot as a range of bytes for reading and writing. Transfers must cover
 * whole sectors and are cut into pieces of at most one transfer buffer, and the slot's status
 * comes back as an NT status word. Size, mount state and generation are asked of the slot on each
 * call, so nothing is cached here.
 */
#include "drivers/win9x/slot_disk.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "drivers/win9x/vdisk_slot.h"
#include "engine/driver/device_protocol.h"

uint32_t slot_status_word(uint32_t status) {
    switch (status) {
        case SLOT_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case SLOT_STATUS_NOT_READY:
            return STATUS_NO_MEDIA_IN_DEVICE;
        case SLOT_STATUS_WRITE_PROTECTED:
            return STATUS_MEDIA_WRITE_PROTECTED;
        case SLOT_STATUS_INVALID:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

unsigned C_SLOT_DISK::number() const { return slot_.unit(); }

std::string C_SLOT_DISK::name() const { return VDISK_95_DEVICE + std::to_string(slot_.unit()); }

bool C_SLOT_DISK::in_use() const { return slot_.mounted(); }

uint32_t C_SLOT_DISK::mount_generation() const { return slot_.mount_generation(); }

bool C_SLOT_DISK::read_only() const { return slot_.read_only(); }

uint64_t C_SLOT_DISK::disk_size() const { return slot_.mounted() ? slot_.sector_count() * SLOT_SECTOR : 0; }

uint32_t C_SLOT_DISK::transfer(bool write, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t generation) {
    // Generation 0 accepts whichever mount is present; any other value must match, so a request
    // meant for an earlier volume is refused.
    if (generation && generation != slot_.mount_generation()) return STATUS_NO_SUCH_DEVICE;
    if (offset % SLOT_SECTOR || length % SLOT_SECTOR) return STATUS_INVALID_PARAMETER;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(length - done, SLOT_TRANSFER_BUFFER);
        const uint32_t status = slot_.transfer(write, (offset + done) / SLOT_SECTOR, buffer + done, n);
        // The first failing piece ends the transfer, but the pieces before it stay done.
        if (status != SLOT_STATUS_SUCCESS) return slot_status_word(status);
        done += n;
    }
    return STATUS_SUCCESS;
}

uint32_t C_SLOT_DISK::submit(SLOT_DISK_REQUEST* request) {
    struct FREE {
        size_t size;
        void operator()(uint8_t* p) const {
            OPENSSL_cleanse(p, size);
            std::free(p);
        }
    };
    // Rounded up because aligned_alloc wants a multiple of the alignment: 5120 bytes become 8192.
    const size_t size = (request->length + 4095) / 4096 * 4096;
    std::unique_ptr<uint8_t, FREE> data(static_cast<uint8_t*>(std::aligned_alloc(4096, size ? size : 4096)),
                                        FREE{size});
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    request->status = transfer(false, request->offset, data.get(), request->length, request->generation);
    // The routine may free the request, so it is not touched afterwards. A failed read still
    // returns STATUS_PENDING, with its error in the status field.
    request->complete(request, request->status == STATUS_SUCCESS ? data.get() : nullptr);
    return STATUS_PENDING;
}

uint32_t C_SLOT_DISK::flush() { return slot_.mounted() ? STATUS_SUCCESS : STATUS_NO_MEDIA_IN_DEVICE; }
