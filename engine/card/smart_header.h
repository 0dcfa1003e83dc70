// The byte layout of a virtual smart card file: 99,840 bytes, a head of 1,536 (a clear part
// that names the file, then a block encrypted under the password key that proves the
// password and carries the store's key) and the store area, encrypted under that key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/le.h"

constexpr size_t SMART_FILE_BYTES = 99840;
constexpr size_t SMART_CLEAR_BYTES = 512;
constexpr size_t SMART_SECRET_BYTES = 1024;
constexpr size_t SMART_STORE_OFFSET = 1536;
constexpr uint32_t SMART_STORE_BYTES = 98304;
// The store's text leaves this much of the area to fill.
constexpr uint32_t SMART_STORE_SLACK = 100;
constexpr uint32_t SMART_VERSION = 1;
constexpr size_t SMART_LABEL_MAX = 32;
constexpr char SMART_MAGIC[] = "VellumarkVirtualSmartcard";
// The text that proves the password: the same in every card, 21 characters and a zero.
constexpr char SMART_CHECK_TEXT[] = "Vellumark smart card.";
constexpr uint32_t SMART_KEY_ITERATIONS = 5000;
constexpr size_t SMART_KEY_BYTES = 16;

// The clear part (the first 512 bytes).
struct S_SMART_HDR {
    char magic[32];
    vmk::le32 version;
    char label[33];
    vmk::le32 usb_bound;
    vmk::le32 usb_digest_word;  // bytes 0-3 of the serial's MD5 digest
    uint8_t card_id[16];        // the salt's source
    vmk::le32 store_size;       // copies of the encrypted block's fields
    vmk::le32 text_length;
    uint8_t zero[411];
};
static_assert(sizeof(S_SMART_HDR) == SMART_CLEAR_BYTES);
static_assert(offsetof(S_SMART_HDR, version) == 32);
static_assert(offsetof(S_SMART_HDR, label) == 36);
static_assert(offsetof(S_SMART_HDR, usb_bound) == 69);
static_assert(offsetof(S_SMART_HDR, usb_digest_word) == 73);
static_assert(offsetof(S_SMART_HDR, card_id) == 77);
static_assert(offsetof(S_SMART_HDR, store_size) == 93);
static_assert(offsetof(S_SMART_HDR, text_length) == 97);
static_assert(offsetof(S_SMART_HDR, zero) == 101);

// The encrypted block (file offsets 512-1535), as it stands in plain text.
struct S_SMART_SECRET {
    vmk::le32 checksum_a;  // words 516-1535
    char check_text[32];   // the check text; after its zero the fill stays
    uint8_t card_id[16];
    vmk::le32 usb_bound;
    uint8_t usb_digest[16];
    uint8_t data_key[16];
    vmk::le32 checksum_b;  // words of the plain store area
    vmk::le32 store_size;
    vmk::le32 text_length;  // without the zero
    uint8_t fill[924];
};
static_assert(sizeof(S_SMART_SECRET) == SMART_SECRET_BYTES);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, check_text) == 516);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, card_id) == 548);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, usb_bound) == 564);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, usb_digest) == 568);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, data_key) == 584);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, checksum_b) == 600);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, store_size) == 604);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, text_length) == 608);
static_assert(SMART_CLEAR_BYTES + offsetof(S_SMART_SECRET, fill) == 612);
static_assert(sizeof(SMART_CHECK_TEXT) == 22);
static_assert(sizeof(SMART_MAGIC) == 26);
static_assert(SMART_STORE_OFFSET + SMART_STORE_BYTES == SMART_FILE_BYTES);
