// The provider's objects: the entries of the card's store, one handle per entry ID, every
// change saved to the card file at once. Besides data objects there is one kind of secret
// key, whose mechanism numbers (DES3) are served by Blowfish-CBC with a 56-byte key: the
// token server only decrypts what it encrypted with the same key.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <optional>
#include <string>

#include "engine/card/smart_file.h"
#include "engine/common/hex.h"
#include "engine/keys/encryption_types.h"
#include "engine/keys/random_pool.h"
#include "tokenserver/vcard/provider_state.h"

namespace {

// Blowfish takes at most 448 bits, which is 56 * 8. generate_key draws this many bytes and crypt
// refuses a session key of another length.
constexpr size_t KEY_BYTES = 56;

// What a template says about the attributes the provider keeps.
struct S_TEMPLATE {
    // An empty optional means the template did not name the attribute, which differs from naming
    // it with an empty text: set_attribute_value leaves the child alone in the first case and
    // empties it in the second.
    std::optional<long> object_class;
    std::optional<std::string> label;
    std::optional<std::string> application;
    std::optional<std::string> value;  // bytes
    bool modifiable = true;
    bool sensitive = false;
    bool extractable = true;
    // An attribute no entry can be compared on (a search with it finds nothing).
    bool uncomparable = false;

    // The value may be key bytes. Wiping here covers each early return of the functions that hold
    // a template.
    ~S_TEMPLATE() {
        if (value) OPENSSL_cleanse(value->data(), value->size());
    }
};

bool first_byte_flag(const CK_ATTRIBUTE& a) { return a.pValue && a.ulValueLen && *static_cast<CK_BYTE*>(a.pValue); }

// Goes through the attributes in order, so of two with the same type the later one wins. An
// unknown type is no error here: it only sets uncomparable, which find_objects_init alone looks
// at.
CK_RV read_template(const CK_ATTRIBUTE* attributes, CK_ULONG count, S_TEMPLATE* t) {
    if (count && !attributes) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        // After this test a null pointer can only come with length 0, so the text cases may read
        // ulValueLen bytes, and a null text becomes an empty one.
        if (a.ulValueLen && !a.pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
        const char* text = static_cast<const char*>(a.pValue);
        switch (a.type) {
            case CKA_CLASS:
                if (a.ulValueLen != sizeof(CK_OBJECT_CLASS)) return CKR_ATTRIBUTE_VALUE_INVALID;
                t->object_class = static_cast<long>(*static_cast<const CK_OBJECT_CLASS*>(a.pValue));
                break;
            // Texts by their length: outside callers do not terminate them.
            case CKA_LABEL: t->label.emplace(text ? text : "", a.ulValueLen); break;
            case CKA_APPLICATION: t->application.emplace(text ? text : "", a.ulValueLen); break;
            case CKA_VALUE: t->value.emplace(text ? text : "", a.ulValueLen); break;
            case CKA_MODIFIABLE: t->modifiable = first_byte_flag(a); break;
            case CKA_SENSITIVE: t->sensitive = first_byte_flag(a); break;
            case CKA_EXTRACTABLE: t->extractable = first_byte_flag(a); break;
            // Every object is a private token object.
            case CKA_TOKEN:
            case CKA_PRIVATE:
                // Asking for true adds no condition, since it fits every entry. Asking for false
                // fits none, so the search must come back empty.
                if (!first_byte_flag(a)) t->uncomparable = true;
                break;
            default: t->uncomparable = true; break;
        }
    }
    return CKR_OK;
}

bool holds_zero(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

// The card keeps texts as XML text, which ends at a zero byte: a label cut there would be
// another object's label, or one no search finds again.
bool texts_storable(const S_TEMPLATE& t) { return !holds_zero(t.label) && !holds_zero(t.application); }

std::string entry_text(const pugi::xml_node& entry, const char* child) { return entry.child(child).child_value(); }

// Only the word itself, in upper or lower case, is false. Empty or other text is not, so an entry
// lacking a flag's child is treated as having that flag set.
bool is_false(const std::string& text) { return strcasecmp(text.c_str(), "False") == 0; }

// The common steps of the object functions; the lock is held. The card is read again
// when another process saved it, so that what is answered and changed is the card as it is.
CK_RV enter(S_PROVIDER& p, CK_SESSION_HANDLE handle, bool need_login, S_VCARD_SESSION** s) {
    // Presence comes first because a removed card closes the sessions and the login. The caller
    // then hears CKR_DEVICE_REMOVED and not a missing login or a bad handle.
    if (CK_RV rv = p.lost_check()) return rv;
    if (need_login)
        if (CK_RV rv = p.login_check()) return rv;
    if (CK_RV rv = p.session_check(handle, s)) return rv;
    if (CK_RV rv = p.identity_check(**s)) return rv;
    return p.card_check();
}

// An entry's ID from an object handle; false for a handle no entry can have.
bool entry_id(CK_OBJECT_HANDLE handle, uint32_t* id) {
    // Handles are wider than entry IDs where CK_ULONG has 64 bits. Without the upper bound
    // 0x100000005 would be cut to 5 and reach another entry.
    if (handle == 0 || handle > UINT32_MAX) return false;
    *id = static_cast<uint32_t>(handle);
    return true;
}

// A macro and not a function, because p and the lock guard must live in the caller's scope: the
// lock is then held until that function returns. A null card pointer doubles as the mark for not
// initialised.
#define OBJECTS_READY()                       \
    S_PROVIDER& p = provider();               \
    std::lock_guard<std::mutex> hold(p.lock); \
    if (!p.card) return CKR_CRYPTOKI_NOT_INITIALIZED

CK_RV new_entry(S_PROVIDER& p, long object_class, const S_TEMPLATE& t, const std::string* value_bytes,
                CK_OBJECT_HANDLE* handle) {
    // The label is required since it is the way back to the new entry: add_entry returns a result
    // code, not an ID, and the lookup below goes by label.
    if (!t.label) return CKR_TEMPLATE_INCOMPLETE;
    if (!texts_storable(t)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::string hex;
    // A null value_bytes reaches the card as a null pointer and an empty one as an empty text, so
    // no value and a value of length 0 stay distinct in the call.
    if (value_bytes) hex = vmk::bytes_to_hex(value_bytes->data(), value_bytes->size());
    const int result = p.card->add_entry(static_cast<int>(object_class), t.application.value_or(""), *t.label,
                                         t.modifiable, t.sensitive, t.extractable, value_bytes ? hex.c_str() : nullptr);
    // The hex text is as secret as the bytes it spells, so it is wiped before the result is looked
    // at and no return can skip it.
    OPENSSL_cleanse(hex.data(), hex.size());
    // An existing label is refused by the card as a plain failure.
    if (result != SMART_SUCCESS) return p.card_outcome(result);
    const pugi::xml_node entry = p.card->find_entry_by_label(*t.label);
    if (!entry) return CKR_DEVICE_ERROR;
    *handle = entry.attribute("ID").as_uint();
    return CKR_OK;
}

CK_RV create_object(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    if (!object) return CKR_ARGUMENTS_BAD;
    S_TEMPLATE t;
    if (CK_RV rv = read_template(attributes, count, &t)) return rv;
    return new_entry(p, t.object_class.value_or(-1), t, t.value ? &*t.value : nullptr, object);
}

CK_RV destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    uint32_t id = 0;
    if (!entry_id(object, &id)) return CKR_OBJECT_HANDLE_INVALID;
    const int result = p.card->delete_entry(id);
    if (result == SMART_NO_ENTRY) return CKR_OBJECT_HANDLE_INVALID;
    return p.card_outcome(result);
}

// Answers one attribute as the standard asks: a null area asks the length, a short area
// gets CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL.
CK_RV answer(CK_ATTRIBUTE& a, const void* data, size_t length) {
    if (!a.pValue) {
        a.ulValueLen = length;
        return CKR_OK;
    }
    if (a.ulValueLen < length) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    // No terminator is written; the length handed back says where the value ends. A label of 5
    // bytes asked into an area of 8 copies 5 and sets ulValueLen to 5; an area of 4 is left
    // untouched and refused.
    std::memcpy(a.pValue, data, length);
    a.ulValueLen = length;
    return CKR_OK;
}

CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    if (count && !attributes) return CKR_ARGUMENTS_BAD;
    uint32_t id = 0;
    const pugi::xml_node entry = entry_id(object, &id) ? p.card->find_entry_by_id(id) : pugi::xml_node();
    if (!entry) return CKR_OBJECT_HANDLE_INVALID;
    // A short area or an unknown type does not end the loop. The first such error is kept for the
    // return value, and the attributes after it are still answered.
    CK_RV overall = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        CK_RV rv = CKR_OK;
        switch (a.type) {
            case CKA_CLASS: {
                // The class is kept as decimal text, as set_attribute_value writes it: 3 becomes
                // "3" and is read back as 3. A missing class reads as 0.
                const CK_OBJECT_CLASS value = static_cast<CK_OBJECT_CLASS>(std::strtol(entry_text(entry, "Class").c_str(), nullptr, 10));
                rv = answer(a, &value, sizeof value);
                break;
            }
            case CKA_LABEL:
            case CKA_APPLICATION: {
                const std::string text = entry_text(entry, a.type == CKA_LABEL ? "Label" : "Application");
                rv = answer(a, text.data(), text.size());
                break;
            }
            case CKA_VALUE: {
                // A key made not extractable never leaves the card.
                if (is_false(entry_text(entry, "Extractable"))) return CKR_DEVICE_ERROR;
                std::string bytes = entry_value_bytes(entry_text(entry, "Value"));
                rv = answer(a, bytes.data(), bytes.size());
                OPENSSL_cleanse(bytes.data(), bytes.size());
                break;
            }
            case CKA_TOKEN:
            case CKA_PRIVATE:
            case CKA_MODIFIABLE:
            case CKA_SENSITIVE:
            case CKA_EXTRACTABLE: {
                const char* child = a.type == CKA_MODIFIABLE    ? "Modifiable"
                                    : a.type == CKA_SENSITIVE   ? "Sensitive"
                                    : a.type == CKA_EXTRACTABLE ? "Extractable"
                                                                : "Private";
                const CK_BBOOL value = a.type == CKA_TOKEN || !is_false(entry_text(entry, child)) ? CK_TRUE : CK_FALSE;
                rv = answer(a, &value, sizeof value);
                break;
            }
            default:
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                break;
        }
        if (rv != CKR_OK && overall == CKR_OK) overall = rv;
    }
    return overall;
}

CK_RV set_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    S_TEMPLATE t;
    if (CK_RV rv = read_template(attributes, count, &t)) return rv;
    uint32_t id = 0;
    if (!entry_id(object, &id)) return CKR_OBJECT_HANDLE_INVALID;
    if (!texts_storable(t)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::string hex;
    if (t.value) hex = vmk::bytes_to_hex(t.value->data(), t.value->size());
    // One child to write and its new text. A null text means the template did not name it. The
    // pointers refer to t, hex and class_text, which must outlive the call to change.
    struct CHANGE {
        const char* child;
        const std::string* text;
    };
    const std::string class_text = t.object_class ? std::to_string(*t.object_class) : std::string();
    const CHANGE changes[] = {{"Class", t.object_class ? &class_text : nullptr},
                              {"Application", t.application ? &*t.application : nullptr},
                              {"Label", t.label ? &*t.label : nullptr},
                              {"Value", t.value ? &hex : nullptr}};
    // Checked and made on the card as it is when the change is written.
    CK_RV refused = CKR_OK;
    // All checks come before the first write, so a refused change leaves the entry as it was and
    // not half changed. The lambda can return only a SMART_ code, so the exact reason goes out
    // through refused.
    const int result = p.card->change([&] {
        pugi::xml_node entry = p.card->find_entry_by_id(id);
        // In this chain only a label held by a different entry is refused; sending the entry's
        // present label again is accepted. Two entries with one label could not be told apart by
        // find_entry_by_label.
        if (!entry) refused = CKR_OBJECT_HANDLE_INVALID;
        // Otherwise the secret key could be overwritten.
        else if (is_false(entry_text(entry, "Modifiable"))) refused = CKR_ATTRIBUTE_READ_ONLY;
        else if (t.label && *t.label != entry_text(entry, "Label") && p.card->find_entry_by_label(*t.label))
            refused = CKR_DEVICE_ERROR;
        // pugixml ignores a set on a missing child, so without this test the change would be
        // reported as made while that attribute was lost.
        for (const CHANGE& c : changes)
            if (refused == CKR_OK && c.text && !entry.child(c.child)) refused = CKR_DEVICE_ERROR;
        if (refused != CKR_OK) return SMART_FAILED;
        for (const CHANGE& c : changes)
            if (c.text) entry.child(c.child).text().set(c.text->c_str());
        return SMART_SUCCESS;
    });
    OPENSSL_cleanse(hex.data(), hex.size());
    return refused != CKR_OK ? refused : p.card_outcome(result);
}

CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    // The old results go before the template is read, so a search refused below leaves an empty
    // list and not the entries of the search before.
    s->search_results.clear();
    s->search_position = 0;
    S_TEMPLATE t;
    if (CK_RV rv = read_template(attributes, count, &t)) return rv;
    // A template asking for what no entry keeps finds nothing: a caller deleting what it
    // found must not meet every entry.
    if (t.uncomparable || t.value) return CKR_OK;
    // Texts with a zero inside cannot match an entry's text.
    if (!texts_storable(t)) return CKR_OK;
    const std::vector<pugi::xml_node> found =
        p.card->search_entries(static_cast<int>(t.object_class.value_or(-1)),
                               t.application ? t.application->c_str() : nullptr, t.label ? t.label->c_str() : nullptr);
    // IDs are kept, not nodes: a node points into the loaded document, which may have been read
    // again by the time find_objects runs.
    for (const pugi::xml_node& e : found) s->search_results.push_back(e.attribute("ID").as_uint());
    return CKR_OK;
}

CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    if (!count || (max && !objects)) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    // Goes on where the previous call stopped. With 5 results and a max of 2, the calls return 2,
    // 2, 1 and then 0, which tells the caller the search is done.
    while (n < max && s->search_position < s->search_results.size())
        objects[n++] = s->search_results[s->search_position++];
    *count = n;
    return CKR_OK;
}

CK_RV find_objects_final(CK_SESSION_HANDLE session) {
    OBJECTS_READY();
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = enter(p, session, true, &s)) return rv;
    s->search_results.clear();
    s->search_position = 0;
    return CKR_OK;
}

void reset_crypt(S_VCARD_SESSION* s) {
    s->crypt_mechanism = VCARD_NO_MECHANISM;
    s->key_length = 0;
    OPENSSL_cleanse(s->key, sizeof(s->key));
}

// Copies the key into the session, so that crypt needs no card entry. C_EncryptInit and
// C_DecryptInit both lead here, because the direction is settled by the call that follows and is
// not recorded.
CK_RV crypt_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    OBJECTS_READY();
    if (CK_RV rv = p.lost_check()) return rv;
    if (!mechanism || mechanism->mechanism != CKM_DES3_ECB) return CKR_MECHANISM_INVALID;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = p.session_check(session, &s)) return rv;
    if (CK_RV rv = p.identity_check(*s)) return rv;
    if (CK_RV rv = p.card_check()) return rv;
    // Done before the key is looked up, so a failed preparation cannot leave an earlier key in
    // use.
    reset_crypt(s);
    uint32_t id = 0;
    const pugi::xml_node entry = entry_id(key, &id) ? p.card->find_entry_by_id(id) : pugi::xml_node();
    if (!entry || !entry.child("Value")) return CKR_DEVICE_ERROR;
    std::string bytes = entry_value_bytes(entry_text(entry, "Value"));
    CK_RV rv = CKR_OK;
    // A key longer than the session keeps is not taken.
    if (bytes.size() > sizeof(s->key)) rv = CKR_KEY_SIZE_RANGE;
    else {
        s->crypt_mechanism = CKM_DES3_ECB;
        s->key_length = bytes.size();
        std::memcpy(s->key, bytes.data(), bytes.size());
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return rv;
}

// One operation uses the preparation up. A null output asks the length and leaves it
// prepared; the output may be the input itself.
CK_RV crypt(int encrypt, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_length, CK_BYTE_PTR out,
            CK_ULONG_PTR out_length) {
    OBJECTS_READY();
    if (CK_RV rv = p.lost_check()) return rv;
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = p.session_check(session, &s)) return rv;
    if (CK_RV rv = p.identity_check(*s)) return rv;
    // No padding is added, so the input must be whole 8-byte Blowfish blocks: 24 passes, 20 does
    // not. The upper bound keeps the cast to uint32_t below from cutting the length. A refusal
    // here also spends the preparation.
    if (s->crypt_mechanism != CKM_DES3_ECB || s->key_length != KEY_BYTES || in_length % 8 != 0 || in_length > UINT32_MAX ||
        (in_length && !in) || !out_length) {
        reset_crypt(s);
        return CKR_DEVICE_ERROR;
    }
    if (!out) {
        *out_length = in_length;
        return CKR_OK;
    }
    // Like the length question, a short output keeps the key, so the caller can repeat the call
    // with a larger area.
    if (*out_length < in_length) {
        *out_length = in_length;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The cipher works in place on the output. memmove is used because the two areas may partly
    // overlap.
    if (out != in) std::memmove(out, in, in_length);
    const VOLUME_ERROR e = exp_header_bf_crypt(encrypt, out, static_cast<uint32_t>(in_length), s->key, KEY_BYTES);
    reset_crypt(s);
    if (e != VE_SUCCESS) return CKR_DEVICE_ERROR;
    *out_length = in_length;
    return CKR_OK;
}

CK_RV encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_length, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
    return crypt(1, session, in, in_length, out, out_length);
}

CK_RV decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_length, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
    return crypt(0, session, in, in_length, out, out_length);
}

CK_RV generate_key(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR key) {
    OBJECTS_READY();
    if (CK_RV rv = p.lost_check()) return rv;
    if (CK_RV rv = p.login_check()) return rv;
    if (!mechanism || mechanism->mechanism != CKM_DES3_KEY_GEN) return CKR_MECHANISM_INVALID;
    S_VCARD_SESSION* s = nullptr;
    if (CK_RV rv = p.session_check(session, &s)) return rv;
    if (CK_RV rv = p.identity_check(*s)) return rv;
    if (!key) return CKR_ARGUMENTS_BAD;
    S_TEMPLATE t;
    if (CK_RV rv = read_template(attributes, count, &t)) return rv;
    std::string bytes(KEY_BYTES, '\0');
    submit_random_from_screen();
    CK_RV rv = get_random_key(bytes.data(), bytes.size()) == VE_SUCCESS ? CKR_OK : CKR_DEVICE_ERROR;
    // Class and value come from here, not from the template: whatever it says of the two, the
    // entry becomes a CKO_SECRET_KEY holding the drawn bytes. Only its label, application and
    // flags are used.
    if (rv == CKR_OK) rv = new_entry(p, CKO_SECRET_KEY, t, &bytes, key);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return rv;
}

}  // namespace

// Replaces stubs that make_function_list has already put into the table, so it has to run after
// them.
void vcard_add_object_functions(CK_FUNCTION_LIST& list) {
    list.C_CreateObject = GUARDED<create_object>::call;
    list.C_DestroyObject = GUARDED<destroy_object>::call;
    list.C_GetAttributeValue = GUARDED<get_attribute_value>::call;
    list.C_SetAttributeValue = GUARDED<set_attribute_value>::call;
    list.C_FindObjectsInit = GUARDED<find_objects_init>::call;
    list.C_FindObjects = GUARDED<find_objects>::call;
    list.C_FindObjectsFinal = GUARDED<find_objects_final>::call;
    list.C_EncryptInit = GUARDED<crypt_init>::call;
    list.C_Encrypt = GUARDED<encrypt>::call;
    list.C_DecryptInit = GUARDED<crypt_init>::call;
    list.C_Decrypt = GUARDED<decrypt>::call;
    list.C_GenerateKey = GUARDED<generate_key>::call;
}
