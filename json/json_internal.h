#pragma once
// The parser's own steps, for the reader's tests. Each operation that takes
// the cursor moves it and never past the input's NUL. `depth` is the nesting
// level of the element about to be read (the top-level element is 1).
#include <cstddef>

#include "json.h"

namespace jsonInternal {

JsonKindResult sniffKind(char c);
JsonPayloadResult parseElement(const char*& cursor, JsonKind kind, int depth);
JsonPayloadResult parseString(const char*& cursor);
JsonPayloadResult parseNumber(const char*& cursor);
JsonPayloadResult parseObject(const char*& cursor, int depth);
JsonPayloadResult parseArray(const char*& cursor, int depth);
JsonPayloadResult parseBoolean(const char*& cursor);
JsonMemberResult parseMember(const char*& cursor, int depth);

// Offset of the closing quote from start; 0 when there is none (or the
// string is empty).
size_t findStringEnd(const char* start);
JsonTextResult unescapeText(const char* start, size_t length);

// The counting pass of an object: each reports whether the element counts.
bool skipMember(const char*& cursor, int depth);
bool skipString(const char*& cursor);
bool skipNumber(const char*& cursor);
bool skipObject(const char*& cursor, int depth);
bool skipArray(const char*& cursor, int depth);
bool skipBoolean(const char*& cursor);
bool skipNull(const char*& cursor);

}  // namespace jsonInternal
