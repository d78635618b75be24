#pragma once
// Packages for the update tests: zip archives written by python's zipfile,
// which stores any entry name and kind.
#include <string>
#include <vector>

struct ZipEntry {
    std::string name;
    std::string content;        // a link's target for "link"
    std::string kind = "file";  // "file", "folder", "link", "corrupt" (bad data)
};

// Writes the archive; false when python could not.
bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Every file under `top` with its content, paths relative with '/'; links
// as "-> target"; folders as "<folder>".
std::vector<std::pair<std::string, std::string>> treeOf(const std::string& top);
