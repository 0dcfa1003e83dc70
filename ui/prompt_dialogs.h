// The smaller prompts: the ActivCard challenge, the administrator passphrase, the coded
// unlock and the header-repair confirmation. Each ends with its prompt code.
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLineEdit;

// Dialogs whose Cancel, Escape and close box end with 2.
class C_PROMPT_DIALOG : public QDialog {
public:
    using QDialog::QDialog;
    void reject() override { done(2); }
};

class C_ACTIVCARD_DIALOG : public C_PROMPT_DIALOG {
public:
    C_ACTIVCARD_DIALOG(const std::string& challenge_display, char* response, size_t size,
                       const std::string& caption, QWidget* owner);
    ~C_ACTIVCARD_DIALOG() override;

private:
    QLineEdit* response_edit_ = nullptr;
};

class C_PASSPHRASE_DIALOG : public C_PROMPT_DIALOG {
public:
    C_PASSPHRASE_DIALOG(char* buffer, size_t size, int mode, const std::string& caption, QWidget* owner);
    ~C_PASSPHRASE_DIALOG() override;

private:
    QLineEdit* shown_edit() const;
    void toggle_hidden();
    void accept_passphrase();

    char* buffer_;
    size_t size_;
    int mode_;
    QLineEdit* plain_ = nullptr;
    QLineEdit* masked_ = nullptr;
    QCheckBox* hide_ = nullptr;
};

class C_CODED_UNLOCK_DIALOG : public C_PROMPT_DIALOG {
public:
    C_CODED_UNLOCK_DIALOG(char* response, size_t size, const std::string& challenge, const std::string& caption,
                          QWidget* owner);
    ~C_CODED_UNLOCK_DIALOG() override;

private:
    QLineEdit* response_edit_ = nullptr;
};

// The header start changed since its shadow copy was taken: ends with 1 (repair) or 2.
class C_HEADER_REPAIR_DIALOG : public C_PROMPT_DIALOG {
public:
    explicit C_HEADER_REPAIR_DIALOG(const std::string& volume_file);
};

// Cuts trailing blanks and tabs (leading ones belong to the passphrase).
std::string cut_trailing_blanks(const std::string& text);

// A script on a volume's drive, shown by name and text: ends with Accepted (Yes, run it)
// or Rejected (No; also Escape and the close box).
class C_SCRIPT_CONSENT_DIALOG : public QDialog {
public:
    C_SCRIPT_CONSENT_DIALOG(const std::string& name, const std::string& text, const std::string& caption,
                            QWidget* owner);
};
