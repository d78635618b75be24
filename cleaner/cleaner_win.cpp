// The cleanup tool's Windows side: conversions with the file-system code
// page, the executable's own path, the system's error texts, and removal
// with calls that show a reparse point for what it is. Paths take the
// \\?\ form, so depth does not stop the removal at MAX_PATH.
#include "cleaner_platform.h"

#include <windows.h>

#include <cctype>
#include <system_error>

namespace {

// The code page the narrow file APIs use (ANSI unless switched to OEM).
UINT fileSystemCodePage()
{
    return AreFileApisANSI() ? GetACP() : GetOEMCP();
}

std::string trimmedRight(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::error_code lastError()
{
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

bool notThere(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The full path in the \\?\ form, which the system takes as it stands: no
// length limit, no "." or ".." and no forward slashes, so those go first.
std::wstring extendedPath(const std::filesystem::path& path, std::error_code& error)
{
    const std::wstring& given = path.native();
    if (given.rfind(L"\\\\?\\", 0) == 0)
        return given;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                              nullptr);
        if (length == 0) {
            error = lastError();
            return {};
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.assign(length, L'\0');
    }
    if (full.rfind(L"\\\\.\\", 0) == 0) // a device path stays as it is
        return full;
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring childPath(const std::wstring& folder, const std::filesystem::path& name)
{
    if (!folder.empty() && folder.back() == L'\\')
        return folder + name.native();
    return folder + L'\\' + name.native();
}

EntryKind kindOfAttributes(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::file;
}

// Holds a folder: reading its entries counts as data access, so the share
// mode, which leaves out delete sharing, applies and nobody can rename or
// delete the folder (or put a link in its place) while it is held. Without
// following a reparse point when told so.
HANDLE holdFolder(const std::wstring& path, bool followLinks)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Clears a read-only mark, never on a reparse point (whose target must stay
// as it is). False when there was none to clear.
bool clearReadOnly(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

class WinFolder final : public HeldFolder {
public:
    WinFolder(HANDLE handle, std::wstring path) : handle_(handle), path_(std::move(path)) {}
    ~WinFolder() override { CloseHandle(handle_); }
    WinFolder(const WinFolder&) = delete;
    WinFolder& operator=(const WinFolder&) = delete;

    EntryKind kindOf(const std::filesystem::path& name, std::error_code& error) override
    {
        // The attributes of a reparse point itself, not of its target.
        const DWORD attributes = GetFileAttributesW(childPath(path_, name).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES)
            return kindOfAttributes(attributes);
        if (!notThere(GetLastError()))
            error = lastError();
        return EntryKind::absent;
    }

    std::unique_ptr<HeldFolder> openFolder(const std::filesystem::path& name,
                                           std::error_code& error) override
    {
        const std::wstring path = childPath(path_, name);
        // Asked by name first as well: Wine opens the target of a Unix
        // symbolic link even when told not to, but names the link a reparse
        // point here.
        if (kindOf(name, error) != EntryKind::folder)
            return nullptr;
        const HANDLE handle = holdFolder(path, false);
        if (handle == INVALID_HANDLE_VALUE) {
            if (!notThere(GetLastError()))
                error = lastError();
            return nullptr;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle, &info)) {
            error = lastError();
            CloseHandle(handle);
            return nullptr;
        }
        if (kindOfAttributes(info.dwFileAttributes) != EntryKind::folder) {
            CloseHandle(handle);
            return nullptr;
        }
        return std::make_unique<WinFolder>(handle, path);
    }

    std::vector<FolderEntry> list(std::error_code& error) override
    {
        std::vector<FolderEntry> entries;
        WIN32_FIND_DATAW data{};
        const HANDLE search = FindFirstFileExW(childPath(path_, L"*").c_str(), FindExInfoBasic, &data,
                                               FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                error = lastError();
            return entries;
        }
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..")
                entries.push_back(FolderEntry{name, kindOfAttributes(data.dwFileAttributes)});
        } while (FindNextFileW(search, &data));
        if (GetLastError() != ERROR_NO_MORE_FILES)
            error = lastError();
        FindClose(search);
        return entries;
    }

    void makeWritable() override
    {
        // RemoveDirectoryW refuses a read-only folder.
        clearReadOnly(path_);
    }

    std::error_code remove(const std::filesystem::path& name) override
    {
        const std::wstring path = childPath(path_, name);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return notThere(GetLastError()) ? std::error_code() : lastError();
        // A link to a folder, a junction and an empty folder go with
        // RemoveDirectoryW, which never touches what a link points to;
        // everything else with DeleteFileW, which removes a link itself.
        const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const auto removeOnce = [&] {
            return folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
        };
        if (removeOnce())
            return {};
        DWORD error = GetLastError();
        // A read-only file is refused with access denied until its mark goes.
        if (error == ERROR_ACCESS_DENIED && clearReadOnly(path)) {
            if (removeOnce())
                return {};
            error = GetLastError();
        }
        if (notThere(error))
            return {};
        return std::error_code(static_cast<int>(error), std::system_category());
    }

private:
    HANDLE handle_;
    std::wstring path_;
};

} // namespace

std::filesystem::path pathFromNarrow(const std::string& text)
{
    if (text.empty())
        return {};
    const UINT codePage = fileSystemCodePage();
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (wide <= 0)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "MultiByteToWideChar");
    std::wstring result(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, result.data(), wide);
    return std::filesystem::path(std::move(result));
}

std::string narrowText(const std::filesystem::path& path)
{
    const std::wstring& wide = path.native();
    if (wide.empty())
        return {};
    const UINT codePage = fileSystemCodePage();
    // UTF-8 takes neither flags nor a default character; it maps everything
    // but broken surrogates, which it replaces itself.
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* replacement = utf8 ? nullptr : "?";
    const int size = static_cast<int>(wide.size());
    const int narrow = WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0,
                                           replacement, nullptr);
    if (narrow <= 0)
        return std::string(wide.size(), '?');
    std::string result(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(codePage, flags, wide.data(), size, result.data(), narrow, replacement,
                        nullptr);
    return result;
}

std::string executablePath()
{
    char buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A full buffer means the path was cut short: no path is better than a
    // wrong one, whose parent would be some other folder.
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::string(buffer, length);
}

std::string errorMessage(const std::error_code& error)
{
    if (error.category() != std::system_category()) {
        std::string text = trimmedRight(error.message());
        return text.empty() ? std::string("unknown error") : text;
    }
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<char*>(&buffer), 0,
        nullptr);
    std::string text = length && buffer ? trimmedRight(std::string(buffer, length)) : std::string();
    LocalFree(buffer);
    return text.empty() ? std::string("unknown error") : text;
}

std::unique_ptr<HeldFolder> openStartFolder(const std::filesystem::path& path, std::error_code& error)
{
    std::wstring full = extendedPath(path, error);
    if (error)
        return nullptr;
    const HANDLE handle = holdFolder(full, true);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastError();
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        error = lastError();
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        error = std::error_code(ERROR_DIRECTORY, std::system_category());
    if (error) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<WinFolder>(handle, std::move(full));
}
