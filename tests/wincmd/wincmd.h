#pragma once
// wincmd: the Linux stand-in for the Windows command interpreter that the
// Linux build of the service runs as its COMSPEC. It splits a "/c" command
// text as cmd.exe does and runs the few tools the service uses with Linux
// means (wincmd_tools.cpp).
#include <string>
#include <vector>

namespace wincmd {

// One redirection of a simple command: "[n]>file", "[n]>>file", "<file",
// "[n]>&m".
struct Redirect {
    int fd = 1;
    bool append = false;
    bool input = false;
    int dupFrom = -1;    // >&m: the descriptor m, else -1
    std::string target;  // the file, quotes removed
};

struct SimpleCommand {
    std::string text;  // the command's own text, quotes kept, carets removed
    std::vector<Redirect> redirects;
};

// How a pipeline is joined to the one before it.
enum class Joint { First, Always, IfSucceeded, IfFailed };  // -, &, &&, ||

struct Pipeline {
    Joint joint = Joint::First;
    std::vector<SimpleCommand> commands;  // joined by single "|"
};

struct ParseResult {
    std::vector<Pipeline> pipelines;
    std::string error;  // cmd's syntax error text, empty when parsed
};

// %NAME% of a defined variable is replaced, anywhere in the text (inside
// double quotes too): an environment variable (case ignored) or one of cmd's
// dynamic variables (CD, DATE, TIME, RANDOM, ERRORLEVEL, CMDEXTVERSION,
// CMDCMDLINE, HIGHESTNUMANODENUMBER, __CD__, __APPDIR__, FIRMWARE_TYPE),
// also with the :~start,length and :old=new forms. An undefined one is kept
// as written and the scan goes on from its second "%", as cmd /c does.
std::string expandVariables(const std::string& text);

// The interpreter's own command line, the value of %CMDCMDLINE%.
extern std::string commandLine;

// Splits a command text at &, &&, ||, | and redirections outside double
// quotes; "^" outside quotes takes the next character literally.
ParseResult parseCommandText(const std::string& text);

// The arguments one program gets from its command text, split by the rules
// of the Windows C runtime: blanks separate outside quotes, quotes group and
// are removed, backslashes escape a quote.
std::vector<std::string> splitArguments(const std::string& text);

// Runs one command with its arguments (name first) in the current process
// and returns its exit code; external tools are exec'd and do not return.
int runTool(const std::vector<std::string>& args);

}  // namespace wincmd
