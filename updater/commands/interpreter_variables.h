#pragma once
// The command interpreter replaces %NAME% in a command line, inside double
// quotes too, whenever NAME is a variable it knows: one of its environment
// (the service's own, which it inherits, and the few it sets itself) or one
// of its dynamic variables (CD, DATE, RANDOM, ...). An unknown name is left
// as written. Text from
// outside that reaches a command line (a download URL, an identifier that
// percent-encodes to "%CD%2F") is checked here before it runs.
#include <cstddef>

// True when some two consecutive "%" in text enclose a name the interpreter
// would expand (compared without regard to case, also the part before a ":"
// that starts a substring or replacement). name receives that text, cut to
// capacity - 1 characters.
bool findInterpreterVariable(const char* text, char* name, size_t capacity);
