#pragma once
// A small reader of compact JSON: the service's version file and the upgrade
// service's reply. Tokens inside objects must stand at fixed distances (no
// blanks between them, none before the top-level element); what follows the
// top-level element is ignored.
// Every operation reports through a result record by value and never throws.
// Strings know only the escapes \" \\ \b \f \n \r \t (no \/, no \u); a null
// never becomes a value. Inside objects and arrays a failed member or element
// is dropped and the walk goes on: malformed text gives partial trees.
//
// Nesting is bounded: an object or array deeper than kJsonMaxDepth levels
// (the top-level element is level 1) fails with InvalidValue and is dropped
// like any other failed element, so deep input never exhausts the stack.
//
// Parse time grows faster than linearly with the length of hostile text:
// every object is counted again by each object around it, and a member that
// fails leaves the walk to go on inside it, so nested unclosed heads or long
// runs of escapes are walked over and over. Callers bound what they parse
// (the upgrade reply's body to kMaxReplyBody characters).
//
// Ownership: parseJson's successful result owns the whole tree; its caller
// releases it once with freeJsonValue. Values handed out by findMember are
// shallow copies that share the tree and are never released by themselves.
// A failed result owns nothing.
#include <cstddef>
#include <cstdint>

enum class JsonKind : int32_t { String = 0, Number = 1, Object = 2, Array = 3, Boolean = 4, Null = 5 };

enum class JsonError : int32_t { Empty = 0, InvalidType = 1, InvalidKey = 2, InvalidValue = 3 };

inline constexpr int kJsonMaxDepth = 64;

struct JsonObject;
struct JsonArray;

struct JsonNumber {
    int32_t isDouble;  // 0: integer, 1: real
    union {
        int32_t integer;
        double real;
    } value;
};

union JsonPayload {
    char* text;  // String: owned, never empty
    JsonNumber number;
    JsonObject* object;
    JsonArray* array;
    uint8_t flag;  // Boolean
};

struct JsonValue {
    JsonKind kind;
    JsonPayload payload;
};

struct JsonMember {
    char* key;  // owned, never empty
    JsonValue value;
};

struct JsonObject {
    uint64_t count;      // slots, at least 1
    JsonMember** slots;  // null marks an empty slot
};

struct JsonArray {
    uint64_t count;       // at least 1
    JsonValue* elements;  // contiguous, in text order
};

// One result record for every type the reader hands back.
template <typename T>
struct JsonOutcome {
    uint8_t ok;
    union {
        T value;
        JsonError error;
    } as;

    static JsonOutcome success(T value) {
        JsonOutcome result{};
        result.ok = 1;
        result.as.value = value;
        return result;
    }
    static JsonOutcome failure(JsonError error) {
        JsonOutcome result{};
        result.ok = 0;
        result.as.error = error;
        return result;
    }
    bool succeeded() const { return ok == 1; }
    bool failed() const { return ok != 1; }
    T value() const { return as.value; }
    JsonError error() const { return as.error; }
};

using JsonKindResult = JsonOutcome<JsonKind>;
using JsonPayloadResult = JsonOutcome<JsonPayload>;
using JsonResult = JsonOutcome<JsonValue>;
using JsonMemberResult = JsonOutcome<JsonMember>;
using JsonTextResult = JsonOutcome<char*>;

// "Empty", "Invalid type", "Invalid key", "Invalid value", else "Unknown error".
const char* jsonErrorText(JsonError error);

void freeJsonValue(JsonValue value);
void freeJsonObject(JsonObject* object);
void freeJsonArray(JsonArray* array);

// input: NUL-terminated, may be null; the NUL ends it and is never passed.
JsonResult parseJson(const char* input);
// h = h * 32 + (signed byte) over the key, modulo 2^64; places members in slots.
uint64_t hashKey(const char* key);

// parseJson for texts that must hold an object: any other outermost value
// fails with InvalidType (and is released), since members are looked up in
// objects only.
JsonResult parseJsonObject(const char* input);

// Shallow copy of the member's value; fails only with InvalidKey.
JsonResult findMember(const JsonObject* object, const char* key);

// Copies a string member's text into field (cut to capacity - 1, no message).
// On failure writes "ERROR: parsing json field ..." to the service log, leaves
// field untouched and returns false: the key is missing ("Invalid key"), or
// the value is no Object or the member no String ("Invalid type").
bool copyMemberText(const JsonValue& value, const char* key, char* field, size_t capacity);
