#include <cstdlib>

#include "json.h"

const char* jsonErrorText(JsonError error) {
    switch (error) {
        case JsonError::Empty: return "Empty";
        case JsonError::InvalidType: return "Invalid type";
        case JsonError::InvalidKey: return "Invalid key";
        case JsonError::InvalidValue: return "Invalid value";
    }
    return "Unknown error";
}

void freeJsonValue(JsonValue value) {
    switch (value.kind) {
        case JsonKind::String: std::free(value.payload.text); break;
        case JsonKind::Object: freeJsonObject(value.payload.object); break;
        case JsonKind::Array: freeJsonArray(value.payload.array); break;
        default: break;  // numbers and booleans own nothing
    }
}

void freeJsonObject(JsonObject* object) {
    if (object == nullptr) return;
    if (object->count > 0) {
        for (uint64_t i = 0; i < object->count; ++i) {
            JsonMember* member = object->slots[i];
            if (member == nullptr) continue;  // counted but never filled
            std::free(member->key);
            freeJsonValue(member->value);
            std::free(member);
        }
        std::free(object->slots);
    }
    std::free(object);
}

void freeJsonArray(JsonArray* array) {
    if (array == nullptr) return;
    if (array->count > 0) {
        for (uint64_t i = 0; i < array->count; ++i) freeJsonValue(array->elements[i]);
        std::free(array->elements);
    }
    std::free(array);
}
