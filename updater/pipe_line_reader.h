#pragma once
// The line read of both runner halves: a command's output is read as bytes
// and a carriage return right before a line feed is dropped, so that lines
// read as they would in text mode, without text mode's other rule: on
// Windows "CTRL+Z is interpreted as an end-of-file character on input",
// and a reply holding a 0x1A byte would end there.
#include <cstddef>
#include <cstdio>

// The fgets contract: stores characters until capacity - 1 are stored, a
// line feed is stored, or the stream ends, then a NUL; false, with the
// buffer untouched, when the stream ended before a character was read.
bool readLineDroppingCarriageReturns(FILE* stream, char* buffer, size_t capacity);
