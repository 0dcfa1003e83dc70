// Feeds templates taken from the input to C_CreateObject and C_FindObjectsInit of the
// virtual smart card provider, logged in to a card in a temp folder that stands for a
// removable drive. No template may be read outside its attributes and nothing may escape
// the function list; an object created is found again by its label and reads back that
// label; a search hands out only existing objects, each once, and a search on an attribute
// the card does not keep finds nothing (a caller deleting what it found would otherwise
// lose the card's key).
//
// Input: a count byte (low three bits) for the creation template, its attributes, then the
// search template's attributes up to the end. An attribute is a type byte (an index into
// the types below, or any other value for an unknown type; the top bit gives a null value
// with the length), a length byte and that many value bytes.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/card/smart_file.h"
#include "tokenserver/vcard/vcard_provider.h"

namespace {

const CK_ATTRIBUTE_TYPE TYPES[] = {CKA_CLASS,     CKA_LABEL,     CKA_APPLICATION, CKA_VALUE,
                                   CKA_TOKEN,     CKA_PRIVATE,   CKA_MODIFIABLE,  CKA_SENSITIVE,
                                   CKA_EXTRACTABLE, CKA_ID,      CKA_KEY_TYPE,    CKA_OBJECT_ID};
constexpr size_t KEPT_TYPES = 9;  // the first nine are kept by the card

class C_CARD {
public:
    C_CARD() {
        const std::string base = std::filesystem::temp_directory_path() / "vmk-fuzz-vcard-XXXXXX";
        std::vector<char> name(base.begin(), base.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) abort();
        folder_ = name.data();
        C_SMART_FILE card;
        if (card.create_on_drive(folder_, "fuzz", "fuzz card", "") != SMART_SUCCESS) abort();
        provider_set_drives([folder = folder_] { return std::vector<std::string>{folder}; });
        if (vcard_get_function_list(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) abort();
        if (f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) abort();
        char pin[] = "fuzz";
        if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), 4) != CKR_OK) abort();
        CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
        char label[] = "VellumarkKey";
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_MODIFIABLE, &no, sizeof no}};
        if (f->C_GenerateKey(session, &gen, t, 2, &key) != CKR_OK) abort();
    }
    ~C_CARD() {
        f->C_Finalize(nullptr);
        provider_set_drives(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;

private:
    std::string folder_;
};

// A template whose every value lies in an allocation of its own, exactly its length long.
struct S_TEMPLATE_INPUT {
    std::vector<CK_ATTRIBUTE> attributes;
    std::vector<std::unique_ptr<uint8_t[]>> values;
    bool uncomparable = false;
    const std::string* label = nullptr;
    std::vector<std::string> labels;

    void add(const uint8_t*& data, size_t& size) {
        const uint8_t selector = data[0];
        size_t length = size > 1 ? data[1] : 0;
        data += std::min<size_t>(size, 2);
        size -= std::min<size_t>(size, 2);
        length = std::min(length, size);
        const size_t index = selector & 0x7F;
        const CK_ATTRIBUTE_TYPE type = index < std::size(TYPES) ? TYPES[index] : CKA_VENDOR_DEFINED + index;
        if (index >= KEPT_TYPES) uncomparable = true;
        CK_ATTRIBUTE a{type, nullptr, length};
        if (!(selector & 0x80)) {
            values.emplace_back(new uint8_t[length ? length : 1]);
            std::memcpy(values.back().get(), data, length);
            a.pValue = length ? values.back().get() : nullptr;
        }
        if (type == CKA_LABEL) labels.emplace_back(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        attributes.push_back(a);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static C_CARD card;
    CK_FUNCTION_LIST* f = card.f;
    if (size == 0) return 0;
    const size_t create_count = data[0] & 7;
    ++data;
    --size;

    S_TEMPLATE_INPUT create;
    for (size_t i = 0; i < create_count && size; ++i) create.add(data, size);
    CK_OBJECT_HANDLE object = 0;
    if (f->C_CreateObject(card.session, create.attributes.data(), create.attributes.size(), &object) == CKR_OK) {
        if (object == 0 || object == card.key || create.labels.empty()) __builtin_trap();
        // The last label of the template is the one kept.
        std::string label = create.labels.back();
        CK_ATTRIBUTE by_label{CKA_LABEL, label.data(), label.size()};
        if (f->C_FindObjectsInit(card.session, &by_label, 1) != CKR_OK) __builtin_trap();
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        if (f->C_FindObjects(card.session, found, 2, &count) != CKR_OK || count != 1 || found[0] != object)
            __builtin_trap();
        f->C_FindObjectsFinal(card.session);
        std::vector<char> back(label.size() + 1);
        CK_ATTRIBUTE read{CKA_LABEL, back.data(), back.size()};
        if (f->C_GetAttributeValue(card.session, object, &read, 1) != CKR_OK || read.ulValueLen != label.size() ||
            std::memcmp(back.data(), label.data(), label.size()) != 0)
            __builtin_trap();
    }

    S_TEMPLATE_INPUT search;
    while (size && search.attributes.size() < 16) search.add(data, size);
    if (f->C_FindObjectsInit(card.session, search.attributes.data(), search.attributes.size()) == CKR_OK) {
        std::set<CK_OBJECT_HANDLE> seen;
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        while (f->C_FindObjects(card.session, found, 2, &count) == CKR_OK && count) {
            if (count > 2 || search.uncomparable) __builtin_trap();
            for (CK_ULONG i = 0; i < count; ++i) {
                CK_OBJECT_CLASS cls = 0;
                CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
                if (!seen.insert(found[i]).second || f->C_GetAttributeValue(card.session, found[i], &a, 1) != CKR_OK)
                    __builtin_trap();
            }
        }
        f->C_FindObjectsFinal(card.session);
    }

    // The card stays small: what this input made goes again, and the key stays.
    if (object && f->C_DestroyObject(card.session, object) != CKR_OK) __builtin_trap();
    CK_ATTRIBUTE key_label{CKA_LABEL, nullptr, 0};
    if (f->C_GetAttributeValue(card.session, card.key, &key_label, 1) != CKR_OK) __builtin_trap();
    return 0;
}
