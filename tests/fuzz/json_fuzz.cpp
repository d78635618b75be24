// libFuzzer target for the JSON reader: parse, then look up and copy every
// member the way the service reads its version file and the upgrade reply.
// Built by scripts/fuzz with clang++ -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "json.h"
#include "log.h"
#include "product_config.h"

// The log's path functions want the compiled-in root; the fuzzer's log goes
// to /dev/null instead, so the error lines are formatted but not kept.
const char* productRoot() { return "/nonexistent/Zintrex Orvanta"; }
const char* upgradeHost() { return "127.0.0.1:9"; }
const char* webOrigin() { return "orvanta.test"; }
const char* clientPort() { return "43488"; }

namespace {

// depth: the value's nesting level, the top-level element being 1.
void readValue(const JsonValue& value, int depth) {
    if (value.kind == JsonKind::String && value.payload.text[0] == '\0') __builtin_trap();
    char version[20];
    char url[1000];
    for (const char* key : {"version", "identifier", "url", "filename"}) {
        copyMemberText(value, key, version, sizeof version);
        copyMemberText(value, key, url, sizeof url);
    }
    if (value.kind == JsonKind::Object) {
        const JsonObject* object = value.payload.object;
        for (uint64_t i = 0; i < object->count; ++i) {
            const JsonMember* member = object->slots[i];
            if (member == nullptr) continue;
            const JsonResult found = findMember(object, member->key);
            // A stored key is always found (the first of equal keys).
            if (found.failed()) __builtin_trap();
            copyMemberText(value, member->key, version, sizeof version);
            if (member->key[0] == '\0') __builtin_trap();
            readValue(member->value, depth + 1);
        }
    } else if (value.kind == JsonKind::Array) {
        for (uint64_t i = 0; i < value.payload.array->count; ++i)
            readValue(value.payload.array->elements[i], depth + 1);
    }
    const bool container = value.kind == JsonKind::Object || value.kind == JsonKind::Array;
    if (container && depth > kJsonMaxDepth) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logStream = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader takes NUL-terminated text; a copy keeps reads inside what
    // the sanitizer knows as the input.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const JsonResult result = parseJson(text.c_str());
    if (result.failed()) return 0;
    readValue(result.value(), 1);
    freeJsonValue(result.value());
    return 0;
}
