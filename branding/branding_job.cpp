/*
 * Runs one wizard task on its worker thread: account check, brand file, local program files,
 * online registration, then the smartcard, posting progress as it goes. The steps share the
 * settings and the brand held in them, so order matters: the brand has to be created or updated
 * before it is written into programs, registered or used for a card. A failing step throws, and an
 * abort is noticed at check points. Both end in run(), which settles the result, undoes a newly
 * created brand where needed and posts completion last.
 */
#include "branding/branding_job.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "branding/brand_wizard_settings.h"
#include "branding/working_person.h"
#include "branding/online_registration.h"
#include "engine/brand/private_key.h"
#include "engine/common/hex.h"
#include "engine/devices/security_device.h"
#include "engine/keys/random_pool.h"
#include "engine/online/web_form.h"
#include "platform/processes/program_names.h"

namespace {

// The brand file is written by whoever the wizard works for (through sudo, the person who
// started it): it is theirs, private to them (it holds the administrator password's check
// value), and it lands only where they may write.
int write_brand_file(C_BRAND_FILE& brand, const std::string& path) {
    constexpr int k_code_base = 100;  // a brand result, told from a child that never ran
    const int rc = as_working_person([&] { return k_code_base + brand.write_file(path.c_str()); });
    // A brand code of 3 arrives as 103 and is returned as 3; a value below 100 becomes
    // BRAND_CREATE_FAILED.
    return rc >= k_code_base ? rc - k_code_base : BRAND_CREATE_FAILED;
}

// A step's failure: its message ends the run.
struct JOB_FAILURE {
    std::string message;
};

// Reached a check point after the person confirmed an abort.
struct JOB_ABORTED {};

// A device reference released on every way out.
class DEVICE_REF {
public:
    // The holder is a temporary, gone once this initialiser ends. The pointer may be null, so
    // callers test get() before using it.
    DEVICE_REF() : device_(C_DEVICE_HOLDER().device()) {}
    ~DEVICE_REF() { release(); }
    // A copy would release the same reference a second time.
    DEVICE_REF(const DEVICE_REF&) = delete;
    DEVICE_REF& operator=(const DEVICE_REF&) = delete;
    C_SECURITY_DEVICE* get() const { return device_; }
    // Clearing the pointer makes a repeated call harmless, as when the destructor runs after an
    // explicit release.
    void release() {
        if (device_) device_->release();
        device_ = nullptr;
    }

private:
    C_SECURITY_DEVICE* device_;
};

// "/a/b.brand" gives "b.brand"; a path without a slash comes back whole.
std::string file_name_part(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class JOB {
public:
    JOB(S_JOB_CONTEXT* context, C_BRAND_WIZARD_SETTINGS& s) : c_(context), s_(s), form_(false) {}

    void run();

private:
    void percent(int value, int pause_ms = 0) {
        post_progress_percent(c_, value);
        if (pause_ms) c_->pause(pause_ms);
    }
    void status(const char* text) { post_progress_status(c_, text); }
    // An abort takes effect only where this is called; between two check points a step runs to its
    // end.
    void check_abort() {
        if (job_abort_check(c_)) throw JOB_ABORTED{};
    }
    // With either the account or the password empty, the online steps are skipped without an
    // error.
    bool online() const { return !s_.online_account.empty() && !s_.online_password.empty(); }
    void brand_result(int code) {
        if (code != BRAND_SUCCESS) throw JOB_FAILURE{brand_error_text(code)};
    }

    void check_account();
    void brand_step();
    void brand_local_files();
    void register_group();
    void card_password();
    void reset_card();

    S_JOB_CONTEXT* c_;
    C_BRAND_WIZARD_SETTINGS& s_;
    C_WEB_FORM form_;
    // Stays empty when brand_step did not run; card_password then falls back to the source file.
    std::string brand_file_used_;
    bool created_ = false;
    // Tells run() to keep a newly created brand file when the card password could not be stored.
    bool card_failure_ = false;
};

void JOB::check_account() {
    if (!(s_.task == BRAND_TASK_NEW_GROUP || s_.task == BRAND_TASK_RESET_CARD) || !online()) return;
    std::string reply, failure;
    // False means the call itself failed and brought its own text. True still leaves the reply to
    // judge: "OK" passes, "INVALID" names a bad account, and anything else gives the general
    // problem text.
    if (!online_verify_account(form_, s_.online_account, s_.online_password, &reply, &failure))
        throw JOB_FAILURE{failure};
    if (reply == "OK") return;
    throw JOB_FAILURE{reply == "INVALID" ? k_invalid_account_text : k_account_check_problem_text};
}

void JOB::brand_step() {
    // A brand loaded from a file is reused; with none loaded, or one that came from the DLL, a new
    // one is created.
    if (s_.brand.is_loaded() && !s_.brand_from_dll) {
        brand_file_used_ = s_.source_brand_file;
        if (s_.edit) {
            percent(10, 500);
            s_.brand.set_group_name(s_.group_name.c_str());
            s_.brand.set_contact_info(s_.contact.c_str());
            s_.brand.set_notice(s_.notice.c_str());
            status("Updating brand file.");
            percent(20, 500);
            brand_result(write_brand_file(s_.brand, s_.source_brand_file));
        } else {
            // Without editing, the brand is used as loaded and its file is not rewritten; progress
            // still climbs to 30, where the other branches end.
            for (int p : {10, 15, 25, 30}) percent(p, 500);
            return;
        }
    } else {
        // Set before any work is done, so that a failure while creating or writing is cleaned up
        // by run() too.
        created_ = true;
        brand_file_used_ = s_.output_brand_file;
        status("Generating key data.");
        percent(10, 1000);
        submit_random_from_screen();
        s_.brand.set_dh_group(s_.mechanism);
        // A creation whose self test failed leaves nothing loaded: the write then fails.
        s_.brand.create(s_.group_name.c_str(), s_.admin_password.c_str(), s_.contact.c_str(), s_.notice.c_str(),
                        s_.online_account.c_str());
        status("Writing brand file.");
        percent(20, 500);
        brand_result(write_brand_file(s_.brand, s_.output_brand_file));
    }
    percent(30, 500);
}

void JOB::brand_local_files() {
    status("Branding local Vellumark files.");
    percent(40, 500);
    percent(50, 500);
    const std::string core = s_.directory + "/" + linux_program_file("VMKCORE");
    brand_result(s_.brand.write_resource(core.c_str()));
    percent(60, 500);
    // The navigator is optional: when it was not found, branding the core file alone completes
    // this step.
    if (s_.navigator_found) brand_result(s_.brand.write_resource(s_.navigator_path.c_str()));
    percent(70, 500);
}

void JOB::register_group() {
    // The last chance to abort before the group is sent; once past it, the request runs to its
    // end.
    check_abort();
    if (s_.task != BRAND_TASK_NEW_GROUP) return;
    status("Registering group with VellumarkAdmin.");
    c_->pause(1000);
    uint8_t record[BRAND_RECORD_SIZE];
    s_.brand.copy_record(record);
    std::string failure;
    if (!online_add_group(form_, s_.online_account, s_.online_password, record, sizeof record, &failure))
        throw JOB_FAILURE{failure};
    status("Registration completed.");
    c_->pause(1000);
}

void JOB::card_password() {
    status("Updating smartcard.");
    percent(85, 1000);
    DEVICE_REF device;
    if (!device.get()) {
        card_failure_ = true;
        throw JOB_FAILURE{k_no_card_device_text};
    }
    // Eight hex digits are the first four bytes of the serial: bytes 12 34 56 78 90 give
    // "12345678".
    const std::string serial = vmk::bytes_to_hex(s_.brand.group_serial(), C_BRAND_FILE::group_serial_size()).substr(0, 8);
    const std::string description = std::string("Group: ") + s_.brand.group_name();
    const std::string volume =
        file_name_part(brand_file_used_.empty() ? s_.source_brand_file : brand_file_used_);
    if (!device.get()->store_volume_password(c_->page, serial.c_str(), s_.admin_password.c_str(),
                                             description.c_str(), volume.c_str())) {
        device.release();
        card_failure_ = true;
        throw JOB_FAILURE{k_card_store_failed_text};
    }
    device.release();
    percent(88, 500);
}

// Builds a private key from the brand and the administrator password, writes it to the card, reads
// it back to verify it, and registers the card when online. The order keeps a card that fails
// verification from being registered.
void JOB::reset_card() {
    DEVICE_REF device;
    if (!device.get()) throw JOB_FAILURE{k_card_access_text};
    uint8_t secret[BRAND_SECRET_SIZE] = {};
    s_.brand.derive_secret(s_.admin_password.c_str(), secret);
    status("Generating smartcard profile.");
    percent(50, 1000);
    CSmartcardPrivateKey key(s_.brand);
    const int made = key.create(s_.entry_name.c_str(), secret, s_.online_account.c_str());
    percent(55, 500);
    // Wiped before the result is tested, so that a failed create does not leave the secret on the
    // stack.
    OPENSSL_cleanse(secret, sizeof secret);
    if (made != 0) throw JOB_FAILURE{private_key_error_text(made)};
    status("Verifying smartcard compatibility.");
    c_->pause(700);
    // Asked before the write, so a card without private key support is refused with nothing
    // written to it.
    if (!device.get()->supports_private_keys(c_->page)) throw JOB_FAILURE{k_card_features_text};
    percent(60);
    status("Updating smartcard.");
    c_->pause(500);
    if (const int written = key.write_to_card(c_->page, device.get()); written != 0)
        throw JOB_FAILURE{private_key_error_text(written)};
    percent(70, 500);
    status("Verifying smartcard.");
    percent(80, 500);
    // The key in memory is dropped so that the check below judges what the card returns, not what
    // was just sent to it.
    key.clear();
    if (const int read = key.read(c_->page, device.get(), nullptr); read != 0)
        throw JOB_FAILURE{private_key_error_text(read)};
    if (!key.is_loaded() || key.group_name() != s_.brand.group_name()) throw JOB_FAILURE{k_card_validation_text};
    device.release();
    status("Smartcard verified.");
    percent(85, 1000);
    // The card is written and verified by now, so without an account the task ends here as a
    // success.
    if (!online()) return;
    status("Registering smartcard with VellumarkAdmin.");
    std::string failure;
    if (!online_add_smartcard(form_, s_.online_account, s_.online_password, key.entry_name(), key.card_serial(),
                              s_.brand.group_serial(), &failure))
        throw JOB_FAILURE{failure};
    status("Registration completed.");
    c_->pause(1000);
}

void JOB::run() {
    int result = JOB_SUCCEEDED;
    std::string message;
    try {
        percent(5, 1000);
        check_account();
        check_abort();
        const bool brands = s_.task == BRAND_TASK_NEW_GROUP || s_.task == BRAND_TASK_EXISTING_GROUP;
        if (brands) brand_step();
        check_abort();
        if (brands) brand_local_files();
        if (online()) register_group();
        check_abort();
        if (s_.device) {
            // A reset ignores card_option, so at most one of the two card steps runs.
            if (s_.card_option && s_.task != BRAND_TASK_RESET_CARD) card_password();
            if (s_.task == BRAND_TASK_RESET_CARD) reset_card();
        }
    } catch (const JOB_ABORTED&) {
    } catch (const JOB_FAILURE& failure) {
        result = JOB_FAILED;
        message = failure.message;
    } catch (...) {
        // Any other exception fails the job with an empty message.
        result = JOB_FAILED;
    }
    if (result == JOB_SUCCEEDED) {
        percent(90, 500);
        percent(95, 500);
    }
    c_->set_message(message);
    // An abort request outranks both success and failure, even one made after the last check
    // point.
    if (job_abort_requested) result = JOB_CANCELLED;
    // Only a brand made in this run is undone; an edited source file stays as written.
    if (result != JOB_SUCCEEDED && created_ && !card_failure_) {
        s_.brand.clear();
        if (!s_.output_brand_file.empty()) remove_as_owner(s_.output_brand_file);
    }
    c_->result = result;
    // Posted after message and result are stored, so that whoever receives it finds both.
    post_progress_done(c_);
}

}  // namespace

void branding_job(S_JOB_CONTEXT* context) {
    if (!context) return;
    // Without settings there is nothing to run, yet completion is still posted so that a waiting
    // page is told.
    if (!context->settings) {
        context->result = JOB_FAILED;
        post_progress_done(context);
        return;
    }
    JOB(context, *context->settings).run();
}
