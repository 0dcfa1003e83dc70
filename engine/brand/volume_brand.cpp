/*
 * Keeps the one brand in force for the whole process, starting with a built-in one that reports
 * itself not loaded and refuses both key operations, so callers need no null check.
 */
#include "engine/brand/volume_brand.h"

namespace {

class C_UNBRANDED final : public C_VOLUME_BRAND {
public:
    bool loaded() const override { return false; }
    VOLUME_ERROR make_volume_key(uint8_t*, uint8_t*) override { return VE_INTERNAL; }
    VOLUME_ERROR make_admin_chunk(const uint8_t*, const uint8_t*, std::unique_ptr<C_CHUNK>*) override {
        return VE_INTERNAL;
    }
};

C_UNBRANDED g_unbranded;
C_VOLUME_BRAND* g_brand = &g_unbranded;

}  // namespace

C_VOLUME_BRAND& library_brand() { return *g_brand; }

void set_library_brand(C_VOLUME_BRAND* brand) { g_brand = brand ? brand : &g_unbranded; }
