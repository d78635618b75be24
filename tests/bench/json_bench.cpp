// The JSON reader against cJSON on the texts the service reads: parse, the
// look-ups the service makes with each text copied into its record's field,
// then release. Both sides copy with formatBounded, so only parsing and
// look-up differ.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "json.h"
#include "local_info.h"
#include "log.h"
#include "upgrade_query.h"

namespace {

struct Lookup {
    const char* key;
    char* field;
    size_t capacity;
};

struct Input {
    std::string text;
    std::vector<Lookup> lookups;
};

LocalInfo localInfo;
VersionResponse versionResponse;

// config.txt as the service writes it.
const char kVersionFile[] = R"({"identifier":"6f1c2a9e-4b7d-4e0a-9c3b-2d8e5f7a1b04","version":"1.4.2"})";

// A 200 reply that publishes a build.
const char kUpgradeReply[] =
    R"({"version":"1.5.0","url":"https://downloads.orvanta.zintrex.com/dadorodu/1.5.0/OvDodedaDadorodu.zip",)"
    R"("filename":"OvDodedaDadorodu.zip"})";

// A reply of 2000 characters: the three members the service reads among the
// others an upgrade service may send (checksum, size, flags, release notes,
// a list of changes, a nested rollout object).
std::string longReply() {
    const std::string head =
        R"({"version":"1.5.0","platform":"windows","channel":"stable","released":"2024-11-04T09:30:00Z",)"
        R"("sha256":"9f2c4e1a7b3d5f60812a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c2e4b6d","size":48213377,)"
        R"("mandatory":false,"rollout":{"percent":100,"cohort":"all","paused":false},)"
        R"("changes":["Faster start after sign-in","Lower memory use while idle","Recording survives display changes"],)";
    const std::string tail = R"("url":"https://downloads.orvanta.zintrex.com/dadorodu/1.5.0/OvDodedaDadorodu.zip",)"
                             R"("filename":"OvDodedaDadorodu.zip"})";
    const std::string notesOpen = R"("notes":")";
    const std::string notesClose = R"(",)";
    const std::string sentence = R"(This build \"1.5.0\" improves capture stability.\n)";
    std::string notes;
    const size_t room = 2000 - head.size() - tail.size() - notesOpen.size() - notesClose.size();
    while (notes.size() + sentence.size() <= room) notes += sentence;
    notes.append(room - notes.size(), '.');
    return head + notesOpen + notes + notesClose + tail;
}

const Input& versionFile() {
    static const Input input{kVersionFile,
                             {{"version", localInfo.version, sizeof localInfo.version},
                              {"identifier", localInfo.identifier, sizeof localInfo.identifier}}};
    return input;
}

std::vector<Lookup> replyLookups() {
    return {{"version", versionResponse.version, sizeof versionResponse.version},
            {"url", versionResponse.url, sizeof versionResponse.url},
            {"filename", versionResponse.filename, sizeof versionResponse.filename}};
}

const Input& upgradeReply() {
    static const Input input{kUpgradeReply, replyLookups()};
    return input;
}

const Input& longUpgradeReply() {
    static const Input input{longReply(), replyLookups()};
    return input;
}

bool readWithReader(const Input& input) {
    const JsonResult parsed = parseJson(input.text.c_str());
    if (parsed.failed()) return false;
    const JsonValue value = parsed.value();
    bool found = true;
    for (const Lookup& lookup : input.lookups)
        found = copyMemberText(value, lookup.key, lookup.field, lookup.capacity) && found;
    freeJsonValue(value);
    return found;
}

bool readWithCJson(const Input& input) {
    cJSON* root = cJSON_Parse(input.text.c_str());
    if (root == nullptr) return false;
    bool found = cJSON_IsObject(root);
    for (const Lookup& lookup : input.lookups) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, lookup.key);
        if (cJSON_IsString(item) && item->valuestring != nullptr) {
            formatBounded(lookup.field, lookup.capacity, "%s", item->valuestring);
        } else {
            found = false;
        }
    }
    cJSON_Delete(root);
    return found;
}

// Both readers must find every member before any timing counts.
bool readersAgree(const Input& input, benchmark::State& state) {
    std::vector<std::string> fromReader;
    std::vector<std::string> fromCJson;
    const bool readerFound = readWithReader(input);
    for (const Lookup& lookup : input.lookups) fromReader.emplace_back(lookup.field);
    const bool cjsonFound = readWithCJson(input);
    for (const Lookup& lookup : input.lookups) fromCJson.emplace_back(lookup.field);
    if (!readerFound || !cjsonFound || fromReader != fromCJson) {
        state.SkipWithError("the readers do not find the same members");
        return false;
    }
    return true;
}

template <bool (*read)(const Input&)>
void readInput(benchmark::State& state, const Input& (*input)()) {
    const Input& in = input();
    if (!readersAgree(in, state)) return;
    state.counters["chars"] = static_cast<double>(in.text.size());
    for (auto _ : state) {
        bool found = read(in);
        benchmark::DoNotOptimize(found);
        benchmark::ClobberMemory();
    }
}

void BM_Reader(benchmark::State& state, const Input& (*input)()) { readInput<readWithReader>(state, input); }

// --- Hostile replies at the bound -------------------------------------------
// Bodies of exactly kMaxReplyBody characters, each beginning with the "{"
// from which the service parses, shaped to make the reader walk longest.

std::string fillTo(std::string text, char fill) {
    text.resize(kMaxReplyBody, fill);
    return text;
}

std::string heads(int count) {
    std::string text;
    for (int i = 0; i < count && text.size() + 5 <= kMaxReplyBody; ++i) text += "{\"k\":";
    return text;
}

// Nested {"k": heads over unclosed text: every head counts all the text after
// it again. 63 heads stay inside the nesting bound; about 300 were the
// slowest in a sweep of the count at this length.
const Input& nestedHeads63() {
    static const Input input{fillTo(heads(63), 'x'), replyLookups()};
    return input;
}
const Input& nestedHeads300() {
    static const Input input{fillTo(heads(300), 'x'), replyLookups()};
    return input;
}

// One long key whose last escape is outside the table: the member fails and
// the walk goes on inside the key, looking for a string end from each place.
const Input& badEscapeKey() {
    static const Input input{[] {
                                 std::string text = fillTo("{\"", 'a');
                                 text.replace(text.size() - 6, 6, "\\/\":1}");
                                 return text;
                             }(),
                             replyLookups()};
    return input;
}

// Nested heads over a run of escaped quotes that never closes.
const Input& escapedQuoteRun() {
    static const Input input{[] {
                                 std::string text = heads(63);
                                 while (text.size() + 2 <= kMaxReplyBody) text += "\\\"";
                                 return fillTo(text, 'x');
                             }(),
                             replyLookups()};
    return input;
}

// The reader alone (cJSON has no part here): parse, the service's look-ups,
// release.
void BM_Hostile(benchmark::State& state, const Input& (*input)()) {
    const Input& in = input();
    if (in.text.size() > kMaxReplyBody || in.text[0] != '{') {
        state.SkipWithError("not a body the service would parse");
        return;
    }
    state.counters["chars"] = static_cast<double>(in.text.size());
    for (auto _ : state) {
        bool found = readWithReader(in);
        benchmark::DoNotOptimize(found);
        benchmark::ClobberMemory();
    }
}
void BM_CJson(benchmark::State& state, const Input& (*input)()) { readInput<readWithCJson>(state, input); }

}  // namespace

BENCHMARK_CAPTURE(BM_Reader, version_file, versionFile);
BENCHMARK_CAPTURE(BM_CJson, version_file, versionFile);
BENCHMARK_CAPTURE(BM_Reader, upgrade_reply, upgradeReply);
BENCHMARK_CAPTURE(BM_CJson, upgrade_reply, upgradeReply);
BENCHMARK_CAPTURE(BM_Reader, reply_2000_chars, longUpgradeReply);
BENCHMARK_CAPTURE(BM_CJson, reply_2000_chars, longUpgradeReply);

BENCHMARK_CAPTURE(BM_Hostile, upgrade_reply, upgradeReply)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, nested_heads_63, nestedHeads63)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, nested_heads_300, nestedHeads300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, bad_escape_key, badEscapeKey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, escaped_quote_run, escapedQuoteRun)->Unit(benchmark::kMillisecond);
