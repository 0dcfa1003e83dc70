// The reset request job and its thread.
#include "engine/reset/request_job.h"

#include <openssl/crypto.h>

#include <thread>

#include "engine/common/hex.h"
#include "engine/reset/exchange_key_client.h"
#include "engine/reset/reset_request.h"
#include "platform/processes/process_heap.h"

namespace {

// Builds a reset request on a worker thread and settles with the waiting page who owns the result.
// The job replaces the volume's kept request, fills a new one from the copied fields and stores
// its id and key before handing out the XML. At the end the job's lock decides: either the page
// finds it finished and uses the result, or the job finds itself abandoned and removes what it
// kept.
std::string taken(char* text) {
    std::string s = text ? text : "";
    heap_free(text);
    return s;
}

}  // namespace

void run_request_job(S_REQUEST_JOB& job) {
    C_EXCHANGE_KEY_CLIENT client;
    std::string key_text;
    try {
        client.forget_request(job.volume_serial.c_str());
        C_BRAND_FILE brand;
        C_RESET_REQUEST request;
        if (brand.read_record(job.brand_record, sizeof job.brand_record) == BRAND_SUCCESS && request.fill(brand)) {
            request.ClientName(job.client_name.c_str());
            request.ClientPhone(job.client_phone.c_str());
            request.ClientEmail(job.client_email.c_str());
            request.AdminEmail(job.admin_email.c_str());
            request.Comment(job.comment.c_str());
            request.VolumeSerialNumber(job.volume_serial.c_str());
            request.VolumeDescription(job.volume_description.c_str());
            request.VolumeFilepath(job.volume_path.c_str());
            request.VolumePublicKey(vmk::bytes_to_hex(job.volume_public, sizeof job.volume_public).c_str());
            const std::string id = taken(request.RequestID());
            key_text = vmk::bytes_to_hex(request.shared_key(), RESET_KEY_SIZE);
            // Success needs the id and key kept first, as the key is not among the job's output
            // fields.
            if (!id.empty() && client.keep_request(job.volume_serial.c_str(), id.c_str(), key_text.c_str())) {
                job.request_id = id;
                job.request_xml = taken(request.xml());
                job.succeeded = 1;
            }
        }
    } catch (const char*) {
        job.succeeded = 0;
    }
    OPENSSL_cleanse(key_text.data(), key_text.size());

    // abandon_unless_finished takes the same lock, so the page cannot give up between the test of
    // abandoned and the setting of finished.
    std::lock_guard<std::mutex> hold(job.lock);
    if (job.abandoned && job.succeeded) {
        // Nobody submits this request: forget it, unless a newer request has taken the
        // volume's name meanwhile.
        if (client.kept_request_id(job.volume_serial.c_str()) == job.request_id)
            client.remove(job.volume_serial.c_str());
        // The key is stored under this job's own id, so no comparison with a newer request is
        // needed here.
        client.remove(job.request_id.c_str());
        job.succeeded = 0;
    }
    job.finished = true;
}

void start_request_job(const std::shared_ptr<S_REQUEST_JOB>& job) {
    // The lambda holds its own shared_ptr, which keeps the job and its mutex alive after the page
    // drops its pointer.
    std::thread([job] { run_request_job(*job); }).detach();
}

int abandon_unless_finished(S_REQUEST_JOB& job) {
    std::lock_guard<std::mutex> hold(job.lock);
    if (job.finished) return 1;
    job.abandoned = true;
    return 0;
}
