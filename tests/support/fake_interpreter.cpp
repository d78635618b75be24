#include "fake_interpreter.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

FakeInterpreter::FakeInterpreter() { writeRules(); }

void FakeInterpreter::addRule(const FakeRule& rule) {
    rules_.push_back(rule);
    writeRules();
}

void FakeInterpreter::writeRules() const {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < rules_.size(); ++i) {
        const FakeRule& r = rules_[i];
        out << (i ? "," : "") << "{\"contains\":" << jsonQuote(r.contains) << ",\"stdout\":" << jsonQuote(r.stdoutText)
            << ",\"exit\":" << r.exitCode << ",\"sleep\":" << r.sleepSeconds;
        if (r.times >= 0) out << ",\"times\":" << r.times;
        out << "}";
    }
    out << "]";
    writeFile(dir_.path() / "rules.json", out.str());
}

std::vector<std::string> FakeInterpreter::commands() const {
    // Each line is one JSON string; undo the escapes json.dumps makes.
    std::vector<std::string> result;
    std::ifstream in(dir_.path() / "commands.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        std::string text;
        for (size_t i = 1; i + 1 < line.size(); ++i) {
            char c = line[i];
            if (c != '\\') {
                text += c;
                continue;
            }
            char e = line[++i];
            switch (e) {
                case 'n': text += '\n'; break;
                case 'r': text += '\r'; break;
                case 't': text += '\t'; break;
                case 'b': text += '\b'; break;
                case 'f': text += '\f'; break;
                case 'u': {
                    unsigned code = std::stoul(line.substr(i + 1, 4), nullptr, 16);
                    i += 4;
                    if (code < 0x80) {
                        text += static_cast<char>(code);
                    } else if (code >= 0xDC80 && code <= 0xDCFF) {
                        text += static_cast<char>(code - 0xDC00);  // surrogateescape byte
                    } else if (code < 0x800) {
                        text += static_cast<char>(0xC0 | (code >> 6));
                        text += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        text += static_cast<char>(0xE0 | (code >> 12));
                        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        text += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default: text += e;
            }
        }
        result.push_back(text);
    }
    return result;
}
