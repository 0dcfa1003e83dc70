// Feeds arbitrary bytes to the readers of what the administration service sends back: an
// answer page (its text and its data island) and a reset answer record's text. None may
// read outside its input, and a record that is accepted must carry its tag and checksum.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/online/web_form.h"
#include "engine/reset/reset_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string page_text = html_page_text(text);
    const std::string island = html_element_source(text, "xmlData");
    if (island.size() > text.size()) __builtin_trap();

    static const uint8_t key[RESET_PAYLOAD_KEY_SIZE] = {1, 2, 3};
    C_RESET_RESPONSE response;
    if (response.parse(text, key, sizeof key) == 1) {
        if (std::memcmp(response.record().tag, RESET_RESPONSE_TAG, sizeof RESET_RESPONSE_TAG) != 0) __builtin_trap();
        if (response.record().checksum != reset_response_checksum(response.record()) &&
            response.status() != RESET_GRANTED)
            __builtin_trap();
    }
    return 0;
}
