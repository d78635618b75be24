#pragma once
// The Linux stand-ins' one search for a program along PATH, as a shell does.
#include <string>

// The first "<folder>/<name>" along PATH that may be executed, or an empty
// text when there is none. Empty folders in PATH are passed over.
std::string findProgramOnPath(const std::string& name);
