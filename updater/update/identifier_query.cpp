#include "identifier_query.h"

#include <cstring>

#include "command_runner.h"
#include "log.h"
#include "product_config.h"

namespace {

// The answer is the last non-empty line of what the client printed. A line
// longer than the field is remembered as too long rather than cut: a piece
// of an identifier names some other installation.
struct AnswerReader {
    char current[kIdentifierCapacity] = {};
    size_t currentLength = 0;
    bool currentTooLong = false;

    char answer[kIdentifierCapacity] = {};
    bool haveAnswer = false;
    bool answerTooLong = false;

    void addPiece(const char* piece, size_t length) {
        if (currentTooLong) return;
        if (currentLength + length > kIdentifierCapacity - 1) {
            currentTooLong = true;
            return;
        }
        std::memcpy(current + currentLength, piece, length);
        currentLength += length;
        current[currentLength] = '\0';
    }

    void endLine() {
        while (currentLength > 0 && current[currentLength - 1] == '\r') current[--currentLength] = '\0';
        if (currentTooLong) {
            haveAnswer = true;
            answerTooLong = true;
        } else if (currentLength > 0) {
            std::memcpy(answer, current, currentLength + 1);
            haveAnswer = true;
            answerTooLong = false;
        }
        currentLength = 0;
        current[0] = '\0';
        currentTooLong = false;
    }
};

}  // namespace

void getDodedaDadoroduIdentifier(char (&destination)[kIdentifierCapacity]) {
    char command[2000];
    // Time limits so that an endpoint that never answers cannot hold the cycle.
    formatBounded(command, sizeof command,
                  "curl -H \"Origin: %s\" -X GET \"https://localhost:%s/monitor/identifier\""
                  " --connect-timeout 10 --max-time 30",
                  webOrigin(), clientPort());
    logPrint("INFO: get screen recorder identifier: %s\n", command);

    CommandPipe* pipe = openCommandPipe(command);
    if (pipe == nullptr) {
        logPrint("ERROR: could not request screen recorder on localhost\n");
        return;
    }

    char line[kIdentifierCapacity];
    std::memset(line, 0, sizeof line);
    AnswerReader reader;
    bool lineOpen = false;
    while (readPipeLine(pipe, line, sizeof line)) {
        size_t length = std::strlen(line);
        const bool endsLine = length > 0 && line[length - 1] == '\n';
        if (endsLine) --length;
        reader.addPiece(line, length);
        lineOpen = !endsLine;
        if (endsLine) reader.endLine();
    }
    if (lineOpen) reader.endLine();

    if (reader.haveAnswer) {
        if (reader.answerTooLong) {
            logPrint("ERROR: screen recorder identifier longer than %d characters, ignored\n",
                     static_cast<int>(kIdentifierCapacity - 1));
        } else {
            std::memcpy(destination, reader.answer, std::strlen(reader.answer) + 1);
        }
    }
    // The answer is outside text: escaped, it cannot break the line.
    logPrint("INFO: screen recorder identifier from screen client: %s\n", logValue(destination).text);
    closeCommandPipe(pipe);
}
