// The cleanup tool's Windows side: conversions with the file-system code
// page (for the fixed texts and the printed lines), the executable's own
// path and the environment's paths from the wide calls, and the system's
// error texts. The removal
// is the file layer's, whose paths take the \\?\ form, so depth does not
// stop it at MAX_PATH.
#include "cleaner_platform.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// The code page the narrow file APIs use (ANSI unless switched to OEM).
UINT fileSystemCodePage() { return AreFileApisANSI() ? GetACP() : GetOEMCP(); }

std::string trimmedRight(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

}  // namespace

files::NativeText pathFromNarrow(const std::string& text) {
    if (text.empty()) return {};
    const UINT codePage = fileSystemCodePage();
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (wide <= 0)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "MultiByteToWideChar");
    std::wstring result(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, result.data(), wide);
    return result;
}

std::string narrowText(const files::NativeText& path) {
    const std::wstring& wide = path;
    if (wide.empty()) return {};
    const UINT codePage = fileSystemCodePage();
    // UTF-8 takes neither flags nor a default character; it maps everything
    // but broken surrogates, which it replaces itself.
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* replacement = utf8 ? nullptr : "?";
    const int size = static_cast<int>(wide.size());
    const int narrow = WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, replacement, nullptr);
    if (narrow <= 0) return std::string(wide.size(), '?');
    std::string result(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(codePage, flags, wide.data(), size, result.data(), narrow, replacement, nullptr);
    return result;
}

files::NativeText executablePath() {
    // The longest path Windows has; a full buffer means the path was cut
    // short: no path is better than a wrong one, whose parent would be some
    // other folder.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    buffer.resize(length);
    return buffer;
}

files::NativeText environmentPath(const char* name) {
    const std::wstring wideName(name, name + std::strlen(name));  // the names are ASCII
    const wchar_t* value = _wgetenv(wideName.c_str());
    return value != nullptr ? std::wstring(value) : std::wstring();
}

std::string errorMessage(const std::error_code& error) {
    if (error.category() != std::system_category()) {
        std::string text = trimmedRight(error.message());
        return text.empty() ? std::string("unknown error") : text;
    }
    char* buffer = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length && buffer ? trimmedRight(std::string(buffer, length)) : std::string();
    LocalFree(buffer);
    return text.empty() ? std::string("unknown error") : text;
}

std::unique_ptr<files::HeldFolder> openStartFolder(const files::NativeText& path, std::error_code& error) {
    return files::holdFolder(files::Path::fromNative(path), error);
}
