#include "platform/processes/launch_parameters.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/files/file_names.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/shared_block.h"
#include "platform/files/text_cut.h"

const char k_launch_block_name[] = "EHEZI-056K81J5-1932-86G5-AJ49-N4B3H0W93I1Z";

namespace {

// One block per starting process, so two starters never read each other's parameters
// and a block left by a starter that died is never taken by an unrelated program.
std::string block_name_for(pid_t starter) { return std::string(k_launch_block_name) + "-" + std::to_string(starter); }

void wipe(C_SHARED_BLOCK& block) { OPENSSL_cleanse(block.data(), block.size()); }

}  // namespace

uint32_t VMKRun(const char* program, const char* parameters) {
    if (!program || !*program) return EINVAL;
    C_SHARED_BLOCK block;
    if (!block.open(LAUNCH_BLOCK_SIZE, block_name_for(::getpid()).c_str())) return static_cast<uint32_t>(errno);

    // The parameters may hold a password: no copy of them stays behind in this process.
    std::string text;
    text.reserve(LAUNCH_BLOCK_SIZE + 1);  // never grown, so never moved
    text += ' ';
    text.append(parameters ? parameters : "", parameters ? ::strnlen(parameters, LAUNCH_BLOCK_SIZE) : 0);
    copy_text_cut(static_cast<char*>(block.data()), LAUNCH_BLOCK_SIZE, text);
    OPENSSL_cleanse(text.data(), text.capacity());

    // A system name ("VMKREKEY.EXE") becomes its Linux file; the folder is the running program's.
    const std::string path = program[0] == '/' ? std::string(program) : program_directory() + "/" + program;
    const uint32_t result = static_cast<uint32_t>(run_program(path.c_str(), "", true, nullptr));
    wipe(block);
    block.unlink();
    block.close();
    return result;
}

int VMKRunCommandLineParameters(char* out, size_t size) {
    if (out && size) out[0] = '\0';
    C_SHARED_BLOCK block;
    if (!block.open(LAUNCH_BLOCK_SIZE, block_name_for(::getppid()).c_str())) return 0;
    int result = 0;
    if (!block.was_created()) {
        const char* text = static_cast<const char*>(block.data());
        const std::string_view parameters(text, ::strnlen(text, LAUNCH_BLOCK_SIZE - 1));
        // A starter always writes at least the leading blank. An empty block is another
        // program's look for its own hand-over: programs started side by side by one parent
        // (a script opening several volumes at once) share the name. It hands over nothing,
        // and this program keeps its own command line.
        if (!parameters.empty()) {
            if (out && size) copy_text_cut(out, size, parameters);
            result = 1;
        }
    }
    wipe(block);
    block.unlink();
    block.close();
    return result;
}
