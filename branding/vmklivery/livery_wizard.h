// The branding wizard of vmklivery: thirty pages that gather the answers for one of the four
// branding tasks (a new group, an existing group, the administrator password on the
// security device, a password-reset card) and then run the branding job on the progress
// page. Each page's object name is its dialog id, and every control's object name is its
// control id. Next names the following page from the answers; Back returns along the
// page history of the settings.
#pragma once

#include <QDialog>

#include <functional>
#include <map>
#include <string>

#include "branding/brand_wizard_settings.h"
#include "ui/branding_progress_page.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class C_LIVERY_PAGE;

// Page ids, as the pages stand in the sheet.
enum LIVERY_PAGE : int {
    PAGE_WELCOME = 130,
    PAGE_TASK = 139,
    PAGE_GROUP_NAME = 136,
    PAGE_ADMIN_PASSWORD = 137,
    PAGE_CONTACT = 134,
    PAGE_NOTICE = 133,
    PAGE_STORE_ON_CARD = 135,
    PAGE_READY = 131,
    PAGE_BRANDING = 138,
    PAGE_BRANDED = 132,
    PAGE_CARD_OPTIONS = 141,
    PAGE_OPEN_BRAND = 140,
    PAGE_NOT_IMPLEMENTED = 142,
    PAGE_OUTPUT_FILE = 143,
    PAGE_NO_RIGHTS = 109,
    PAGE_NOT_FOUND = 106,
    PAGE_UPDATE_SOURCE = 144,
    PAGE_CHANGE_GROUP = 145,
    PAGE_CONFIRM_NEW_GROUP = 146,
    PAGE_READY_CARD = 147,
    PAGE_CARD_PASSWORD_DONE = 148,
    PAGE_UPDATING_CARD = 149,
    PAGE_RESET_CARD_DONE = 150,
    PAGE_CLOSE_VOLUMES = 151,
    PAGE_ENTRY_NAME = 152,
    PAGE_EXPIRATION = 153,
    PAGE_ADMIN_CARD_INFO = 154,
    PAGE_INTERNET_FEATURES = 155,
    PAGE_ADMIN_INFO = 156,
    PAGE_SERVICE_ACCOUNT = 157,
};

// Control ids (object names).
enum LIVERY_CONTROL : int {
    IDC_NOTICE = 1000,
    IDC_CONTACT = 1001,
    IDC_TITLE = 1003,
    IDC_STORE_ON_CARD = 1005,  // page 135; on page 140 the Browse button
    IDC_BROWSE = 1005,
    IDC_DEVICE_NAME = 1006,
    IDC_GROUP_NAME = 1008,
    IDC_ADMIN_PASSWORD = 1009,
    IDC_STRENGTH = 1010,
    IDC_TASK_NEW = 1013,
    IDC_TASK_EXISTING = 1014,
    IDC_TASK_CARD = 1015,
    IDC_CARD_PASSWORD = 1017,
    IDC_CARD_RESET = 1018,
    IDC_SOURCE_FILE = 1019,
    IDC_WARNING = 1021,
    IDC_SAVE_AS = 1022,
    IDC_OUTPUT_FILE = 1023,
    IDC_KEEP_BRAND = 1024,
    IDC_CHANGE_BRAND = 1025,
    IDC_CHANGE_CAPTION = 1026,
    IDC_CHANGE_CONFIRMED = 1027,
    IDC_RED_NOTE = 1028,
    IDC_ENTRY_NAME = 1030,
    IDC_NEVER_EXPIRES = 1031,
    IDC_ONLINE_EXPIRY = 1032,
    IDC_ACCOUNT = 1033,
    IDC_ONLINE_PASSWORD = 1034,
    IDC_ONLINE_OFF = 1035,
    IDC_ONLINE_ON = 1036,
    IDC_WELCOME_CAPTION = 1036,
    IDC_SERVICE_CAPTION = 1038,
    IDC_OPEN_ADDRESS = 1040,  // the tour (page 130) or the service's site (page 157)
    IDC_SERIAL = 1041,
    IDC_BANNER_PLACE = 1058,
};

// Wizard buttons beyond those of the progress page (ui/branding_progress_page.h).
enum : int { WIZARD_BACK_NEXT = WIZARD_BACK | WIZARD_NEXT };

// The sheet's caption and every page's title bar.
inline constexpr char k_livery_caption[] = "Vellumark Branding Wizard";

// Machine settings under k_settings_root: the addresses the welcome page's tour button and
// the service page's button open. The service's site defaults to its host's home page.
inline constexpr char k_tour_address_setting[] = "BrandingTourAddress";
inline constexpr char k_tour_default_address[] = "https://www.vellumark.com/tour/branding/";
inline constexpr char k_service_site_setting[] = "AdminServiceSite";

// The messages of the pages' checks.
inline constexpr char k_need_admin_password[] =
    "Please choose your administrator password.\rThis field may not be left blank.";
inline constexpr char k_need_group_name[] =
    "Please choose a name for this branding group.\rThis field may not be left blank.";
inline constexpr char k_need_contact[] =
    "Please fill in your administrator contact information.\rThis field may not be left blank.";
inline constexpr char k_need_entry_name[] =
    "Please choose a name for this smartcard entry.\rThis field may not be left blank.";
inline constexpr char k_need_account[] =
    "Please enter your account name for the Vellumark\ronline service. This field may not be left blank.";
inline constexpr char k_need_online_password[] =
    "Please enter the password for your Vellumark online\rservice account. This field may not be left blank.";
inline constexpr char k_need_source_file[] =
    "Please enter the name of an existing brand (.BRAND) file\ror a Vellumark DLL with an embedded brand.";
inline constexpr char k_need_source_password[] = "Please enter the administrator password for this file.";
inline constexpr char k_source_missing[] = "The specified brand file does not exist.";
inline constexpr char k_wrong_source_password[] =
    "This is not the correct password for the specified brand file.\rPlease correct your entry and try again.";
inline constexpr char k_need_output_file[] =
    "Please choose the name of the file to contain your brand.\rThis field may not be left blank.";
inline constexpr char k_output_is_module[] =
    "You will be creating a new file. You may not enter the\rname of an existing DLL file.";
inline constexpr char k_output_exists[] = "A file by this name already exists. Overwrite file?";
inline constexpr char k_need_change_confirmed[] =
    "To continue, please first check the box to indicate that you are\raware you are about to change your "
    "existing brand.";

// True when the file is a loadable module: an ELF file, or a name ending ".so" or ".dll".
bool is_module_file(const std::string& path);
// True when the installation's libvmkcore.so holds a brand and the wizard's brand is not
// loaded or belongs to another group; false when the library or its brand is missing.
bool installed_core_has_other_group(const C_BRAND_WIZARD_SETTINGS& settings);
// 145 when the installed library's brand would be replaced by another group's, else 131.
int next_page_after_task(const C_BRAND_WIZARD_SETTINGS& settings);
// The "Serial No." digits of a brand: the first 8 hexadecimal digits of the group serial
// (last byte first), the serial the administrator password is kept under on a card.
std::string card_serial_text(const C_BRAND_FILE& brand);

struct PERSON;
// Hands what root made in a person's settings folder to the person: the folder and the
// folders above it up to the home folder, and the entries in it, where root owns them.
// Links are never followed. 0, or the first errno value met.
int give_settings_to_person(const std::string& folder, const PERSON& person);

class C_LIVERY_WIZARD : public QDialog, public C_WIZARD_HOST {
public:
    // The settings must outlive the wizard.
    explicit C_LIVERY_WIZARD(C_BRAND_WIZARD_SETTINGS& settings, QWidget* parent = nullptr);
    ~C_LIVERY_WIZARD() override;

    // The start check's questions and the outside world, each replaceable by a test.
    std::function<int()> admin_rights;             // default: is_admin
    std::function<bool()> open_volumes;            // default: volumes_are_open
    std::function<void(unsigned)> help_viewer;     // default: the help file's page
    std::function<int(const std::string&)> browser;  // default: launch_browser
    C_BRANDING_PROGRESS_PAGE::JOB job;             // default: branding_job

    // Shows the welcome page and runs the wizard until it ends: 1 finished, 0 cancelled.
    int run();

    // The buttons, as a person presses them.
    void next();
    void back();
    void cancel();
    void finish();
    void help();

    int current_id() const { return current_id_; }
    QWidget* page(int id) const;
    // Shows a page without the history (what the sheet does when it starts on a page).
    void show_page(int id);
    C_BRANDING_PROGRESS_PAGE* progress_page(int id) const;
    QPushButton* back_button() const { return back_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* finish_button() const { return finish_; }
    QPushButton* cancel_button() const { return cancel_; }
    bool help_used() const { return help_used_; }
    C_BRAND_WIZARD_SETTINGS& settings() { return settings_; }
    // Opens an address from a page's button; shows the browser's failure.
    void open_address(const std::string& address);

    // C_WIZARD_HOST
    void set_wizard_buttons(int buttons) override;
    void cancel_becomes_close() override;
    void push_page(int page_id) override;
    void previous_page() override;
    void end_wizard() override;
    int task() const override { return settings_.task; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void add(QWidget* page, int id);
    void leave_current();
    // The pages, by what they ask: one file each.
    void add_start_pages();
    void add_group_pages();
    void add_brand_file_pages();
    void add_card_pages();
    void add_online_pages();
    void add_end_pages();

    C_BRAND_WIZARD_SETTINGS& settings_;
    QStackedWidget* stack_;
    QPushButton* back_;
    QPushButton* next_;
    QPushButton* finish_;
    QPushButton* cancel_;
    QPushButton* help_button_;
    std::map<int, QWidget*> pages_;
    int current_id_ = -1;
    bool placed_ = false;
    bool help_used_ = false;
};

// Builds and runs the wizard over the settings: 1 finished, 0 cancelled, -1 when it could
// not be made (the person has been told). *help_used: whether the person asked for help.
int run_branding_wizard(C_BRAND_WIZARD_SETTINGS& settings, bool* help_used = nullptr);
