#include "ui/ui_settings.h"

namespace {

class C_RUN_SETTINGS : public C_UI_SETTINGS {
public:
    int reveal_password() override { return reveal_; }
    void set_reveal_password(int on) override { reveal_ = on ? 1 : 0; }
    std::string configured_volume_directory() override { return {}; }

private:
    int reveal_ = 0;
};

C_RUN_SETTINGS g_run_settings;
C_UI_SETTINGS* g_settings = &g_run_settings;

}  // namespace

C_UI_SETTINGS& ui_settings() { return *g_settings; }
void set_ui_settings(C_UI_SETTINGS* settings) { g_settings = settings ? settings : &g_run_settings; }
