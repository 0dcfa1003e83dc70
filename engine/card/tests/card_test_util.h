// Helpers of the tests that put several processes on one card: a step run in a process of
// its own, and the card's entries as the file on the drive holds them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "engine/card/smart_file.h"

namespace vmk_test {

// Runs body in a process of its own; its exit code, -1 when it did not exit.
inline int in_other_process(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The labels of the card's entries, read from the file with the password; a card that
// does not open gives the one label "(does not open)".
inline std::set<std::string> card_labels(const std::string& path, const char* password) {
    C_SMART_FILE card;
    if (card.open(path, password) != SMART_SUCCESS) return {"(does not open)"};
    std::set<std::string> labels;
    for (pugi::xml_node e : card.search_entries(-1, nullptr, nullptr)) labels.insert(e.child("Label").child_value());
    return labels;
}

}  // namespace vmk_test
