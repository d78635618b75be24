// A recursive reader of compact JSON. Between tokens the cursor steps over
// fixed numbers of characters without looking at them; an object is sized by
// a counting pass before its members are read.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "json.h"
#include "json_internal.h"

namespace jsonInternal {
namespace {

// Steps over up to `count` characters; the NUL ends the input and is never
// passed.
void step(const char*& cursor, size_t count) {
    for (size_t i = 0; i < count && *cursor != '\0'; ++i) ++cursor;
}

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

JsonPayloadResult failPayload(JsonError error) { return JsonPayloadResult::failure(error); }

bool skipKind(const char*& cursor, JsonKind kind, int depth) {
    switch (kind) {
        case JsonKind::String: return skipString(cursor);
        case JsonKind::Number: return skipNumber(cursor);
        case JsonKind::Object: return skipObject(cursor, depth);
        case JsonKind::Array: return skipArray(cursor, depth);
        case JsonKind::Boolean: return skipBoolean(cursor);
        case JsonKind::Null: return skipNull(cursor);
    }
    return false;
}

// Puts the member at its home slot or the next empty one; with no empty slot
// left it is dropped and released.
void insertMember(JsonObject& object, JsonMember member) {
    const uint64_t home = hashKey(member.key) % object.count;
    for (uint64_t probe = 0; probe < object.count; ++probe) {
        JsonMember*& slot = object.slots[(home + probe) % object.count];
        if (slot != nullptr) continue;
        slot = static_cast<JsonMember*>(std::malloc(sizeof(JsonMember)));
        *slot = member;
        return;
    }
    std::free(member.key);
    freeJsonValue(member.value);
}

}  // namespace

JsonKindResult sniffKind(char c) {
    if (c == '"') return JsonKindResult::success(JsonKind::String);
    if (c == '{') return JsonKindResult::success(JsonKind::Object);
    if (c == '[') return JsonKindResult::success(JsonKind::Array);
    if (c == 'n') return JsonKindResult::success(JsonKind::Null);
    if (isNumberChar(c)) return JsonKindResult::success(JsonKind::Number);
    if (c == 't' || c == 'f') return JsonKindResult::success(JsonKind::Boolean);
    return JsonKindResult::failure(JsonError::InvalidType);
}

JsonPayloadResult parseElement(const char*& cursor, JsonKind kind, int depth) {
    switch (kind) {
        case JsonKind::String: return parseString(cursor);
        case JsonKind::Number: return parseNumber(cursor);
        case JsonKind::Object: return parseObject(cursor, depth);
        case JsonKind::Array: return parseArray(cursor, depth);
        case JsonKind::Boolean: return parseBoolean(cursor);
        case JsonKind::Null: step(cursor, 4); return failPayload(JsonError::Empty);
    }
    return failPayload(JsonError::InvalidType);
}

size_t findStringEnd(const char* start) {
    size_t offset = 0;
    for (;;) {
        const char c = start[offset];
        if (c == '\0') return 0;
        if (c == '"') return offset;
        if (c == '\\') {
            if (start[offset + 1] == '\0') return 0;
            offset += 2;
        } else {
            ++offset;
        }
    }
}

JsonTextResult unescapeText(const char* start, size_t length) {
    size_t count = 0;
    for (size_t i = 0; i < length; i += (start[i] == '\\') ? 2 : 1) ++count;

    char* text = static_cast<char*>(std::malloc(count + 1));
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        if (start[i] != '\\') {
            text[out++] = start[i];
            continue;
        }
        char stored;
        switch (start[++i]) {
            case '"': stored = '"'; break;
            case '\\': stored = '\\'; break;
            case 'b': stored = '\b'; break;
            case 'f': stored = '\f'; break;
            case 'n': stored = '\n'; break;
            case 'r': stored = '\r'; break;
            case 't': stored = '\t'; break;
            default: std::free(text); return JsonTextResult::failure(JsonError::InvalidValue);
        }
        text[out++] = stored;
    }
    text[out] = '\0';
    return JsonTextResult::success(text);
}

JsonPayloadResult parseString(const char*& cursor) {
    step(cursor, 1);  // the opening quote, whatever stands there
    const size_t length = findStringEnd(cursor);
    if (length == 0) {
        step(cursor, 1);
        return failPayload(JsonError::Empty);
    }
    const JsonTextResult text = unescapeText(cursor, length);
    if (text.failed()) return failPayload(text.error());
    step(cursor, length + 1);
    JsonPayload payload{};
    payload.text = text.value();
    return JsonPayloadResult::success(payload);
}

JsonPayloadResult parseNumber(const char*& cursor) {
    bool hasPoint = false;
    for (const char* run = cursor; isNumberChar(*run); ++run) {
        if (*run == '.') hasPoint = true;
    }

    JsonPayload payload{};
    char* end = nullptr;
    errno = 0;
    if (hasPoint) {
        payload.number.isDouble = 1;
        payload.number.value.real = std::strtod(cursor, &end);
    } else {
        const long converted = std::strtol(cursor, &end, 10);
        payload.number.isDouble = 0;
        if (converted > INT32_MAX || converted < INT32_MIN) {
            // Where long is wider than 32 bits, the range is still int32's.
            errno = ERANGE;
        } else {
            payload.number.value.integer = static_cast<int32_t>(converted);
        }
    }
    const int conversionError = errno;
    cursor = end;
    if (conversionError == ERANGE || conversionError == EINVAL) return failPayload(JsonError::InvalidValue);
    return JsonPayloadResult::success(payload);
}

JsonPayloadResult parseBoolean(const char*& cursor) {
    JsonPayload payload{};
    if (*cursor == 't') {
        payload.flag = 1;
        step(cursor, 4);
    } else {
        payload.flag = 0;
        step(cursor, 5);
    }
    return JsonPayloadResult::success(payload);
}

JsonPayloadResult parseArray(const char*& cursor, int depth) {
    if (depth > kJsonMaxDepth) return failPayload(JsonError::InvalidValue);
    step(cursor, 1);
    if (*cursor == ']') {
        step(cursor, 1);
        return failPayload(JsonError::Empty);
    }

    JsonValue* elements = nullptr;
    uint64_t count = 0;
    while (*cursor != '\0') {
        const JsonKindResult kind = sniffKind(*cursor);
        if (kind.succeeded()) {
            const JsonPayloadResult element = parseElement(cursor, kind.value(), depth + 1);
            if (element.succeeded()) {
                elements = static_cast<JsonValue*>(std::realloc(elements, (count + 1) * sizeof(JsonValue)));
                elements[count].kind = kind.value();
                elements[count].payload = element.value();
                ++count;
            }
        }
        if (*cursor == ']') break;
        step(cursor, 1);
    }
    step(cursor, 1);

    if (count == 0) return failPayload(JsonError::Empty);
    JsonArray* array = static_cast<JsonArray*>(std::malloc(sizeof(JsonArray)));
    array->count = count;
    array->elements = elements;
    JsonPayload payload{};
    payload.array = array;
    return JsonPayloadResult::success(payload);
}

JsonPayloadResult parseObject(const char*& cursor, int depth) {
    if (depth > kJsonMaxDepth) return failPayload(JsonError::InvalidValue);
    if (cursor[1] == '}') {
        step(cursor, 2);
        return failPayload(JsonError::Empty);
    }

    // Counting pass: the object's slot array is sized once, by what counts.
    uint64_t count = 0;
    const char* counter = cursor;
    step(counter, 1);
    while (*counter != '\0') {
        if (skipMember(counter, depth + 1)) ++count;
        if (*counter == '}') break;
        step(counter, 1);
    }
    if (count == 0) return failPayload(JsonError::Empty);

    JsonObject* object = static_cast<JsonObject*>(std::malloc(sizeof(JsonObject)));
    object->count = count;
    object->slots = static_cast<JsonMember**>(std::calloc(count, sizeof(JsonMember*)));

    // Member loop: the first step passes the '{', later ones the separator.
    for (;;) {
        step(cursor, 1);
        if (*cursor == '\0') break;
        const JsonMemberResult member = parseMember(cursor, depth + 1);
        if (member.succeeded()) insertMember(*object, member.value());
        if (*cursor == '}') break;
    }
    step(cursor, 1);

    JsonPayload payload{};
    payload.object = object;
    return JsonPayloadResult::success(payload);
}

JsonMemberResult parseMember(const char*& cursor, int depth) {
    const JsonPayloadResult key = parseString(cursor);
    if (key.failed()) return JsonMemberResult::failure(key.error());
    step(cursor, 1);  // the colon, unexamined

    const JsonKindResult kind = sniffKind(*cursor);
    if (kind.failed()) {
        std::free(key.value().text);
        return JsonMemberResult::failure(JsonError::InvalidType);
    }
    const JsonPayloadResult value = parseElement(cursor, kind.value(), depth);
    if (value.failed()) {
        std::free(key.value().text);
        return JsonMemberResult::failure(value.error());
    }

    JsonMember member{};
    member.key = key.value().text;
    member.value.kind = kind.value();
    member.value.payload = value.value();
    return JsonMemberResult::success(member);
}

bool skipMember(const char*& cursor, int depth) {
    skipString(cursor);  // the key plays no part in the counting
    step(cursor, 1);
    const JsonKindResult kind = sniffKind(*cursor);
    if (kind.failed()) return false;
    return skipKind(cursor, kind.value(), depth);
}

bool skipString(const char*& cursor) {
    step(cursor, 1);
    const size_t length = findStringEnd(cursor);
    step(cursor, length + 1);
    return length > 0;
}

bool skipNumber(const char*& cursor) {
    while (isNumberChar(*cursor)) ++cursor;
    return true;
}

// A container too deep to be parsed does not count either; the enclosing
// walk then passes over it one character at a time.
bool skipObject(const char*& cursor, int depth) {
    if (depth > kJsonMaxDepth) return false;
    step(cursor, 1);
    if (*cursor == '}') {
        step(cursor, 1);
        return false;
    }
    while (*cursor != '\0') {
        skipMember(cursor, depth + 1);
        if (*cursor == '}') break;
        step(cursor, 1);
    }
    step(cursor, 1);
    return true;
}

bool skipArray(const char*& cursor, int depth) {
    if (depth > kJsonMaxDepth) return false;
    step(cursor, 1);
    if (*cursor == ']') {
        step(cursor, 1);
        return false;
    }
    while (*cursor != '\0') {
        const JsonKindResult kind = sniffKind(*cursor);
        if (kind.succeeded()) skipKind(cursor, kind.value(), depth + 1);
        if (*cursor == ']') break;
        step(cursor, 1);
    }
    step(cursor, 1);
    return true;
}

bool skipBoolean(const char*& cursor) {
    step(cursor, *cursor == 't' ? 4 : 5);
    return true;
}

bool skipNull(const char*& cursor) {
    step(cursor, 4);
    return false;
}

}  // namespace jsonInternal

JsonResult parseJson(const char* input) {
    if (input == nullptr || *input == '\0') return JsonResult::failure(JsonError::Empty);
    const JsonKindResult kind = jsonInternal::sniffKind(*input);
    if (kind.failed()) return JsonResult::failure(JsonError::InvalidType);

    const char* cursor = input;
    const JsonPayloadResult payload = jsonInternal::parseElement(cursor, kind.value(), 1);
    if (payload.failed()) return JsonResult::failure(payload.error());
    JsonValue value{};
    value.kind = kind.value();
    value.payload = payload.value();
    return JsonResult::success(value);
}

uint64_t hashKey(const char* key) {
    uint64_t h = 0;
    for (const char* p = key; *p != '\0'; ++p) {
        // Bytes 0x80-0xFF count as -128..-1; unsigned arithmetic wraps.
        const auto byte = static_cast<int8_t>(static_cast<unsigned char>(*p));
        h = h * 32 + static_cast<uint64_t>(static_cast<int64_t>(byte));
    }
    return h;
}
