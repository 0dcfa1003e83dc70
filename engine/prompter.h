// The one seam through which the engine asks a person something. Programs with a
// display install their dialogs; everything else, and every silent run, answers with
// the safe choice at once and never waits.
#pragma once

#include <string>

enum PROMPT_ANSWER : int {
    ANSWER_OK = 1,
    ANSWER_CANCEL = 2,
    ANSWER_YES = 6,
    ANSWER_NO = 7,
};

class C_PROMPTER {
public:
    virtual ~C_PROMPTER() = default;
    // The volume file's header start differs from its shadow copy: repair it from the
    // copy (ANSWER_OK) or leave it (ANSWER_CANCEL).
    virtual int confirm_header_repair(const std::string& volume_file) = 0;
};

// Answers Cancel and No to everything.
class C_SILENT_PROMPTER : public C_PROMPTER {
public:
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
};

// The prompter in force (the silent one until a program installs its own).
C_PROMPTER& prompter();
// Installs a prompter (not owned); null restores the silent one.
void set_prompter(C_PROMPTER* prompter);
