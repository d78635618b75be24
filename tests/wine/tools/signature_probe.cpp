// The Windows build's signature check, run under Wine on files the test
// made: "read <file>..." prints one line per file (its kind, its signature's
// state, subject, issuer, root name, root key and reason, "|" between
// them); "check <client folder> <staging folder> <required publisher or ->
// <pin record> <file>..." runs the
// update's check over the staged files, its log lines on standard output,
// and exits 0 when the package passes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "code_signature.h"
#include "log.h"

namespace {

const char* kindName(ImageKind kind) {
    switch (kind) {
        case ImageKind::portableExecutable: return "pe";
        case ImageKind::other: return "other";
        case ImageKind::unreadable: return "unreadable";
    }
    return "?";
}

const char* stateName(SignatureState state) {
    switch (state) {
        case SignatureState::valid: return "valid";
        case SignatureState::unsigned_: return "unsigned";
        case SignatureState::invalid: return "invalid";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) {
        for (int i = 2; i < argc; ++i) {
            const files::Path path = files::Path::fromUtf8(argv[i]);
            const CodeSignature signature = readCodeSignature(path);
            std::printf("%s|%s|%s|%s|%s|%s|%s\n", kindName(imageKindOfFile(path)), stateName(signature.state),
                        signature.subject.c_str(), signature.issuer.c_str(), signature.rootName.c_str(),
                        signature.root.c_str(), signature.reason.c_str());
        }
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "check") == 0) {
        logStream = stdout;
        const std::string required = std::strcmp(argv[4], "-") == 0 ? "" : argv[4];
        const std::vector<std::string> staged(argv + 6, argv + argc);
        const bool passed = checkStagedSignatures(argv[2], argv[3], staged, required, argv[5]);
        std::fflush(stdout);
        return passed ? 0 : 1;
    }
    std::fprintf(
        stderr,
        "usage: signature_probe read <file>... | check <client> <staging> <required|-> <pin record> <file>...\n");
    return 2;
}
