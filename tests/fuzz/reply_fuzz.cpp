// libFuzzer target for the whole upgrade reply path: the text curl prints
// (status line, headers, body) cut into reads by the command runner's own
// readTextLine, through the bound on the body, the parse and the copy into
// the record, with the checks on the URL. Built by scripts/fuzz with
// clang++ -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_runner.h"
#include "interpreter_variables.h"
#include "log.h"
#include "product_config.h"
#include "upgrade_query.h"

// The log's path functions want the compiled-in root; the fuzzer's log goes
// to /dev/null instead, so the lines are formatted but not kept.
const char* productRoot() { return "/nonexistent/Zintrex Orvanta"; }
const char* upgradeHost() { return "127.0.0.1:9"; }
const char* webOrigin() { return "orvanta.test"; }
const char* clientPort() { return "43488"; }

// The target reads no pipe: the input stands for what curl printed.
int32_t runCommand(const char*) { __builtin_trap(); }
CommandPipe* openCommandPipe(const char*) { __builtin_trap(); }
bool readPipeLine(CommandPipe*, char*, size_t) { __builtin_trap(); }
int32_t closeCommandPipe(CommandPipe*) { __builtin_trap(); }

namespace {

bool terminated(const char* field, size_t capacity) { return std::memchr(field, '\0', capacity) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logStream = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VersionReply reply;
    startVersionReply(reply);
    if (size > 0) {
        // The input stands for the pipe from curl.
        FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (stream == nullptr) __builtin_trap();
        char line[kReplyReadCapacity];
        while (readTextLine(stream, line, sizeof line) && addVersionReplyRead(reply, line)) {
        }
        std::fclose(stream);
    }
    if (reply.bodyLength > kMaxReplyBody || reply.body[reply.bodyLength] != '\0') __builtin_trap();

    // As the update procedure prepares it.
    VersionResponse response;
    std::memset(&response, 0, sizeof response);
    std::strcpy(response.version, "1.0");
    applyVersionReply(reply, "abc", response);

    if (!terminated(response.version, sizeof response.version) || !terminated(response.url, sizeof response.url) ||
        !terminated(response.filename, sizeof response.filename))
        __builtin_trap();

    // What each status must lead to, whatever the body.
    const std::string status = reply.status;
    if (status == "204") {
        // No upgrade: the record stays as it was prepared.
        if (response.failed != 0 || std::strcmp(response.version, "1.0") != 0 || response.url[0] != '\0')
            __builtin_trap();
    } else if (status != "200") {
        // 404 and every other status: a failed request.
        if (response.failed != 1) __builtin_trap();
    } else if (reply.oversized) {
        if (response.failed != 1) __builtin_trap();
    } else if (response.failed == 0 && std::strcmp(response.version, "1.0") != 0) {
        // A reply that leads to an update names a URL that may go into the
        // download command.
        char name[8];
        if (!isAcceptableDownloadUrl(response.url) || findInterpreterVariable(response.url, name, sizeof name))
            __builtin_trap();
    }
    return 0;
}
