/*
 * Puts up the globals the pages draw on (prompter, environment, fonts), runs the wizard modally
 * over settings and state kept on the stack, and takes the globals down again in reverse.
 */
#include "deployment/rolloutaid/rollout_run.h"

#include <memory>

#include "deployment/rolloutaid/rollout_wizard.h"
#include "engine/prompts/prompter.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/qt_prompter.h"

void finish_rollout(C_ROLLOUT_STATE& state) {
    if (state.help_opened && state.system.close_help) state.system.close_help();
    if (state.choices->restart() && state.system.restart_agent) state.system.restart_agent();
}

int run_rollout_aid(const std::string& command_line) {
    C_QT_PROMPTER dialogs;
    set_prompter(&dialogs);
    auto env = std::make_unique<C_APP_ENV>(command_line.c_str());
    e_app_env = env.get();
    create_fonts();
    {
        C_ROLLOUT_CHOICES choices;
        C_ROLLOUT_STATE state(&choices, real_rollout_system());
        state.job = rollout_job(&choices);
        std::unique_ptr<C_ROLLOUT_WIZARD> wizard(make_rollout_wizard(&state));
        wizard->exec();
        // The wizard points into the state, so it goes first, while the state and settings live on
        // for the closing step.
        wizard.reset();
        finish_rollout(state);
    }  // the settings are saved here when an installer was created
    delete_fonts();
    e_app_env = nullptr;
    set_prompter(nullptr);
    return 0;
}
