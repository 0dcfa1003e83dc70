// The uninstaller's wizard, "Vellumark Uninstall": the ready page (130) with its
// confirmation, the dead ends for missing rights (109) and a missing installation (106),
// the progress page (111) that runs the uninstall job, and the closing page (125).
#pragma once

#include <QDialog>
#include <QFont>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "deployment/remove/uninstall_job.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class C_INSTALLATION;

// Page ids, in the order of the sheet.
enum : int {
    PAGE_READY = 130,
    PAGE_DONE = 125,
    PAGE_NO_RIGHTS = 109,
    PAGE_UNINSTALLING = 111,
    PAGE_NOT_FOUND = 106,
};

// The window class of the file-browser program, which must not run during removal.
inline constexpr char k_navigator_class[] = "VellumarkNavigatorApp";
inline constexpr char k_uninstall_caption[] = "Vellumark Uninstall";
inline constexpr char k_close_navigator[] = "Please close all running instances of Vellumark Navigator.";
inline constexpr char k_confirm_needed[] = "Please check the box to confirm your desire to delete Vellumark.";
inline constexpr char k_volume_warning[] =
    "WARNING:\nThe Vellumark directory contains encrypted volumes which will be deleted if you continue. You may "
    "want to move these files to a safe location.";
inline constexpr char k_done_title[] = "Uninstall Successful";
inline constexpr char k_done_text[] = "Vellumark has been removed from this computer.";
inline constexpr char k_incomplete_title[] = "Uninstall Incomplete";
inline constexpr char k_incomplete_text[] =
    "Vellumark has been removed from this computer, except for the items listed below.";
inline constexpr char k_volume_busy[] =
    "An open volume could not be closed: files or folders are open on its drive. Save your work, close them, and "
    "press Uninstall again.";
inline constexpr char k_volume_not_closed[] = "An open volume could not be closed:";
inline constexpr char k_nothing_removed[] = "Nothing has been removed.";
// A driver is a process of the session that opened volumes, not a part of the system that
// stays until a restart: it runs on only for what is still open elsewhere.
inline constexpr char k_driver_still_loaded[] =
    "The Vellumark driver is still running for volumes that are open in another session. It is no longer installed: "
    "once it ends, it does not start again.";

class C_REMOVE_PAGE;

class C_REMOVE_WIZARD : public QDialog {
public:
    explicit C_REMOVE_WIZARD(C_INSTALLATION* installation, QWidget* parent = nullptr);
    ~C_REMOVE_WIZARD() override;

    // Set once the uninstall completed: the program then deletes its own file at exit.
    bool self_delete() const { return self_delete_; }
    int current_page() const;
    QWidget* page(int id) const;
    QPushButton* back_button() const { return back_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* finish_button() const { return finish_; }
    QPushButton* cancel_button() const { return cancel_; }
    bool job_running() const { return worker_.joinable() && !job_done_; }
    const S_UNINSTALL_PLAN& plan() const { return plan_; }

    // Whether this process may remove the system; tests replace it.
    std::function<bool()> has_admin_rights;
    // How long "Uninstall completed." stays before the closing page (1 s).
    int done_page_delay_ms = 1000;

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void show_page(int id);
    void next();
    // Closes the volumes and stops the programs; false, with the reason on the page, while
    // a volume stays open.
    bool stop_programs();
    void back();
    void ready_page_active();
    void uninstall_page_active();
    void start_job();
    void on_command(uint32_t code, int64_t value);
    void job_done();
    void done_page_active();
    void set_buttons(bool back, bool next, bool finish);

    C_INSTALLATION* installation_;
    QStackedWidget* stack_ = nullptr;
    std::map<int, C_REMOVE_PAGE*> pages_;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* finish_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QCheckBox* confirm_ = nullptr;
    QLabel* volume_note_ = nullptr;
    QLabel* close_note_ = nullptr;
    QLabel* done_text_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* driver_note_ = nullptr;
    QLabel* left_title_ = nullptr;
    QListWidget* left_list_ = nullptr;
    bool placed_ = false;
    bool stopping_ = false;
    bool volume_warning_shown_ = false;
    bool self_delete_ = false;
    bool job_done_ = false;
    S_UNINSTALL_PLAN plan_;
    S_JOB_CONTEXT context_;
    std::unique_ptr<C_PROGRESS_RECEIVER> receiver_;
    std::thread worker_;
};

// The program: the wizard over the installation, then, when it completed, the installation
// folder removed when the job left it empty. 0.
int run_remove_program(const char* command_line);

// Removes the installation folder when it is empty (never a folder that may not be removed:
// the root, a top-level or a home folder). True when it is gone.
bool remove_installation_folder(const std::string& directory);
