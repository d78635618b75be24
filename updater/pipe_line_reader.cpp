#include "pipe_line_reader.h"

bool readLineDroppingCarriageReturns(FILE* stream, char* buffer, size_t capacity) {
    if (capacity == 0) return false;
    size_t stored = 0;
    while (stored + 1 < capacity) {
        int c = std::getc(stream);
        if (c == EOF) break;
        if (c == '\r') {
            const int next = std::getc(stream);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, stream);
            }
        }
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (stored == 0) return false;
    buffer[stored] = '\0';
    return true;
}
