// libFuzzer target for the zip end-record reader: the end of central
// directory record searched from the end and the zip64 records. Built by
// scripts/fuzz with clang++ -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zip_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryZipSource source(data, size);
    ZipEnd end;
    std::string reason;
    if (readZipEnd(source, end, reason)) {
        // The directory it names lies inside the file, before the records.
        if (end.directoryOffset > size || end.directorySize > size - end.directoryOffset) __builtin_trap();
        if (size - end.directoryOffset - end.directorySize < 22) __builtin_trap();
        if (!reason.empty()) __builtin_trap();
    } else if (reason.empty()) {
        __builtin_trap();
    }
    return 0;
}
