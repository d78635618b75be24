#pragma once
// What the update's small records share: values in hexadecimal (a name,
// an identifier or a server's validator from outside holds whatever bytes
// it likes, a line end included), and a write that puts a record in place
// whole or not at all, on the disk when it returns.
#include <string>

std::string hexText(const std::string& text);
// False when the text is not lower-case hexadecimal of whole bytes.
bool unhexText(const std::string& text, std::string& out);

// Writes the text beside the path, pushes it to the disk, puts it in the
// path's place in one step and flushes the folder's names.
bool writeRecordFile(const std::string& path, const std::string& text);
// The text of the file at the path, after the removal of a temporary file
// that writeRecordFile never put in place; false when there is no file.
bool readRecordFile(const std::string& path, std::string& text);
