// Helpers for tests of the header's side file: whole files read and written, a prompter that records the repair offers
// and answers them, the side file's slot fields, and a close after an unlock (which is
// when a copy is taken).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/common/le.h"
#include "engine/header/header.h"
#include "engine/header/header_backup.h"
#include "engine/prompts/prompter.h"
#include "engine/volume/tests/volume_fixture.h"

namespace vmk_test {

inline std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class RecordingPrompter : public C_PROMPTER {
public:
    int confirm_header_repair(const std::string& file) override {
        asked.push_back(file);
        return answer;
    }
    void message(const std::string& text, const std::string&, PROMPT_ICON) override { messages.push_back(text); }
    std::vector<std::string> asked;
    std::vector<std::string> messages;
    int answer = ANSWER_CANCEL;
};

inline uint32_t slot_word(const std::vector<uint8_t>& stream, int slot, int field) {
    return vmk::load_le32(&stream[BACKUP_HEAD_SIZE + slot * BACKUP_SLOT_SIZE + field]);
}

inline void open_unlock_close(const Volume& v, const char* password) {
    C_HEADER h;
    ASSERT_EQ(h.open(v.path.c_str(), 0), VE_SUCCESS);
    ASSERT_EQ(h.decrypt_by_password(nullptr, password), VE_SUCCESS);
}

}  // namespace vmk_test
