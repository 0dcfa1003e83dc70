// The one-page sheet of vmkinfo: the volume list, the facts of the chosen volume's header,
// and the buttons that unlock it, change its settings and start the administrator's
// reset. The sheet keeps the chosen volume's header open (for writing when it may) while
// it shows it. Controls carry their ids as object names.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "engine/common/result_codes.h"
#include "platform/desktop/instance_bus.h"
#include "utilities/vmkinfo/info_app.h"

class C_HEADER;
class QComboBox;
class QPlainTextEdit;
class QPushButton;

enum : int {
    IDD_INFO_PAGE = 1190,
    IDC_INFO_BROWSE = 10804,
    IDC_INFO_VOLUME_LIST = 10806,
    IDC_INFO_FOLDER = 10807,
    IDC_INFO_STATUS = 10400,
    IDC_INFO_FACTS = 12202,
    IDC_INFO_AUTHENTICATE = 11500,
    IDC_INFO_MODIFY = 10307,
    IDC_INFO_RESET = 11501,
    IDC_INFO_CLOSE = 3025,
    IDC_INFO_HELP = 9,
    IDC_INFO_VERSION = 3100,
    IDM_INFO_MINIMIZE = 26999,
    IDM_INFO_ABOUT = 27000,
};

constexpr char INFO_PASSWORD_TITLE[] = "Enter volume password.";

class C_INFO_SHEET : public QDialog {
public:
    C_INFO_SHEET(S_INFO_APP& app, unsigned long caller_window);
    ~C_INFO_SHEET() override;

    // The buttons, as a click does.
    void authenticate();
    void modify();
    void reset_password();
    // Drops the open header and opens the volume chosen in the list again: the open's result.
    VOLUME_ERROR select_volume();
    // A drive arrived or left (the words of a device-change broadcast).
    void device_changed(uint64_t event, int64_t unit_mask);

    C_HEADER* header() const { return header_.get(); }
    QString facts() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fill_list(const std::string& file);
    void refresh();
    void browse();
    std::string selected_volume() const;

    S_INFO_APP& app_;
    unsigned long caller_window_;
    std::unique_ptr<C_HEADER> header_;
    QComboBox* volumes_ = nullptr;
    QPlainTextEdit* facts_ = nullptr;
    QPushButton* authenticate_ = nullptr;
    QPushButton* modify_ = nullptr;
    QPushButton* reset_ = nullptr;
    bool shown_once_ = false;
    InstanceBus bus_;
};

// Runs the sheet until it is closed.
void run_info_sheet(S_INFO_APP& app, unsigned long caller_window);
