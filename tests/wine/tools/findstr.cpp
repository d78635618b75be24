// Test stand-in for findstr.exe (Wine's prints nothing): `findstr [/I]
// "<words>"` on standard input, each blank-separated word a literal string;
// prints the lines that hold any of them. Exit 0 when a line matched.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bool ignoreCase = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '/') {
            if (_stricmp(argv[i], "/I") == 0) ignoreCase = true;
            continue;
        }
        std::string text = argv[i];
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) words.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    auto fold = [&](std::string text) {
        if (ignoreCase)
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (std::string& word : words) word = fold(word);

    bool matched = false;
    char line[8192];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const std::string folded = fold(line);
        for (const std::string& word : words) {
            if (folded.find(word) != std::string::npos) {
                std::fputs(line, stdout);
                matched = true;
                break;
            }
        }
    }
    return matched ? 0 : 1;
}
