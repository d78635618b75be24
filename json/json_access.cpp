#include <cstring>

#include "json.h"
#include "log.h"

JsonResult findMember(const JsonObject* object, const char* key) {
    if (key == nullptr || *key == '\0') return JsonResult::failure(JsonError::InvalidKey);
    // parseJson never builds an object without slots; a hand-made one holds nothing.
    if (object == nullptr || object->count == 0) return JsonResult::failure(JsonError::InvalidKey);

    const uint64_t home = hashKey(key) % object->count;
    for (uint64_t probe = 0; probe < object->count; ++probe) {
        const JsonMember* member = object->slots[(home + probe) % object->count];
        // Empty slots (members counted but dropped) are passed over.
        if (member != nullptr && std::strcmp(member->key, key) == 0) return JsonResult::success(member->value);
    }
    return JsonResult::failure(JsonError::InvalidKey);
}

JsonResult parseJsonObject(const char* input) {
    const JsonResult parsed = parseJson(input);
    if (parsed.failed() || parsed.value().kind == JsonKind::Object) return parsed;
    freeJsonValue(parsed.value());
    return JsonResult::failure(JsonError::InvalidType);
}

namespace {

bool reportFieldError(const char* key, JsonError error) {
    logPrint("ERROR: parsing json field \"%s\": %s\n", key != nullptr ? key : "(null)", jsonErrorText(error));
    return false;
}

}  // namespace

bool copyMemberText(const JsonValue& value, const char* key, char* field, size_t capacity) {
    // Only a String member's text is ever copied; no payload is read as another kind.
    if (value.kind != JsonKind::Object) return reportFieldError(key, JsonError::InvalidType);
    const JsonResult member = findMember(value.payload.object, key);
    if (member.failed()) return reportFieldError(key, member.error());
    if (member.value().kind != JsonKind::String) return reportFieldError(key, JsonError::InvalidType);

    formatBounded(field, capacity, "%s", member.value().payload.text);  // a longer text is cut
    return true;
}
