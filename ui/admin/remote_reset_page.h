// "Remote Reset": asks the organisation's administrator for a reset through the online
// administration service, follows the request's status, and applies the approved answer
// with the new password the person types.
#pragma once

#include <QTimer>
#include <memory>
#include <string>

#include "ui/admin/admin_page.h"

class C_EXCHANGE_KEY_CLIENT;
class C_STATUS_BROWSER;
class QLabel;
class QLineEdit;
class QPushButton;

enum : int {
    IDC_REMOTE_BROWSER = 1017,
    IDC_REMOTE_BUTTON = 1018,
    IDC_REMOTE_STATUS = 1019,
    IDC_REMOTE_NEW_PASSWORD = 11400,
    IDC_REMOTE_RETYPE = 10304,
};

// How long the page waits for the request job before it gives the job up.
constexpr int REQUEST_JOB_WAIT_MS = 21000;
constexpr int STATUS_QUERY_INTERVAL_MS = 60000;

class C_REMOTE_RESET_PAGE : public C_ADMIN_PAGE {
public:
    C_REMOTE_RESET_PAGE(S_ADMIN_STATE& state, QWidget* parent);
    ~C_REMOTE_RESET_PAGE() override;
    QString title() const override { return "Remote Reset"; }
    unsigned help_topic() const override { return 1752; }
    bool apply() override;

    int status() const { return status_; }
    const std::string& response_data() const { return response_data_; }
    // What the periodic timer and button 1018 do.
    void timer_tick();
    void button_pressed();

protected:
    void start() override;

private:
    void show_resource(const char* name);
    void show_post_failure(int server_error);
    void query();
    void read_answer();
    void refresh();
    void request_reset();
    std::string kept_request_id();
    void forget_kept_request();

    C_STATUS_BROWSER* browser_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* button_ = nullptr;
    QLineEdit* new_password_ = nullptr;
    QLineEdit* retype_ = nullptr;
    QTimer timer_;
    // Held while the page is up: a token server started for this page stays until the
    // page goes, and with it the request it keeps.
    std::unique_ptr<C_EXCHANGE_KEY_CLIENT> keys_;

    std::string page_source_;  // of the page the browser shows
    int status_ = 0;
    bool cancel_ = false;
    bool requeried_ = false;  // one extra query for an approval without a kept request
    std::string status_text_;
    std::string response_data_;
};
