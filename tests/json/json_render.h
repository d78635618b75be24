#pragma once
// Renders a parsed tree as one line, for comparing with expected trees:
// strings in double quotes, integers as digits, doubles with a 'd' suffix,
// objects slot by slot ("_" for an empty slot), failures as "!<error text>".
#include <cstdio>
#include <string>

#include "json.h"

inline std::string renderJson(const JsonValue& value) {
    switch (value.kind) {
        case JsonKind::String: {
            std::string out = "\"";
            out += value.payload.text;
            return out + "\"";
        }
        case JsonKind::Number: {
            if (value.payload.number.isDouble == 0) return std::to_string(value.payload.number.value.integer);
            char text[64];
            std::snprintf(text, sizeof text, "%gd", value.payload.number.value.real);
            return text;
        }
        case JsonKind::Boolean: return value.payload.flag != 0 ? "true" : "false";
        case JsonKind::Object: {
            std::string out = "{";
            const JsonObject& object = *value.payload.object;
            for (uint64_t i = 0; i < object.count; ++i) {
                if (i > 0) out += ",";
                const JsonMember* member = object.slots[i];
                out += member == nullptr ? "_" : std::string(member->key) + ":" + renderJson(member->value);
            }
            return out + "}";
        }
        case JsonKind::Array: {
            std::string out = "[";
            const JsonArray& array = *value.payload.array;
            for (uint64_t i = 0; i < array.count; ++i) {
                if (i > 0) out += ",";
                out += renderJson(array.elements[i]);
            }
            return out + "]";
        }
        case JsonKind::Null: break;
    }
    return "?";
}

// Parses, renders and releases.
inline std::string parseAndRender(const char* input) {
    const JsonResult result = parseJson(input);
    if (result.failed()) return std::string("!") + jsonErrorText(result.error());
    std::string out = renderJson(result.value());
    freeJsonValue(result.value());
    return out;
}
