// The volume password prompt: a banner with the prompt text, a masked and a plain edit in
// the same place (the reveal switch picks one), and picture buttons for OK and Cancel.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPixmap>

#include "engine/prompts/prompter.h"

class QAction;
class QLineEdit;

constexpr char REVEAL_QUESTION[] =
    "Double clicking on the password dialog's surface toggles the feature to\r"
    "show or hide the password characters.\r\rMake the password characters visible?";
constexpr char REVEAL_PLACEHOLDER[] = "<Visible>";

// A button drawn from three pictures: normal, hot (mouse over it) and pressed.
class C_PICTURE_BUTTON : public QAbstractButton {
public:
    C_PICTURE_BUTTON(int normal, int hot, int pressed, QWidget* parent);
    QSize sizeHint() const override { return normal_.size(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QPixmap normal_, hot_, pressed_;
    bool is_hot_ = false;
};

class C_PASSWORD_DIALOG : public QDialog {
public:
    C_PASSWORD_DIALOG(const S_PASSWORD_PROMPT& request, const std::string& caption, QWidget* owner);
    ~C_PASSWORD_DIALOG() override;

    bool reveal() const { return reveal_; }
    // Turns the reveal switch, asking first when it would turn on.
    void toggle_reveal();

    // End codes are the prompt codes: done(0) entered, done(2) cancelled.
    void reject() override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    QLineEdit* visible_edit() const;
    void apply_reveal();
    void fill_from_device();
    void accept_password();

    S_PASSWORD_PROMPT request_;
    QPixmap banner_;
    QLineEdit* masked_ = nullptr;
    QLineEdit* plain_ = nullptr;
    C_PICTURE_BUTTON* ok_ = nullptr;
    C_PICTURE_BUTTON* cancel_ = nullptr;
    QAction* reveal_action_ = nullptr;
    bool reveal_ = false;
    bool filled_ = false;
};
