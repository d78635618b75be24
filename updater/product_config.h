#pragma once
// Settings fixed at build time (CMake cache variables OV_PRODUCT_ROOT,
// OV_UPGRADE_HOST, OV_WEB_ORIGIN, OV_CLIENT_PORT, OV_REQUIRED_PUBLISHER). The service reads no
// setting at run time; every path below derives from the product root.
// Unit tests link a settable stand-in (tests/support/test_config.cpp)
// instead of product_config.cpp.
#include <string>

const char* productRoot();  // forward slashes, no trailing slash
const char* upgradeHost();  // host or host:port
const char* webOrigin();    // bare domain name
const char* clientPort();   // decimal text
// The subject every executable of a new client build must be signed by, in
// the one-line form "/C=US/O=Zintrex/CN=Zintrex Dodeda"; empty: the signer
// of the installed client (code_signature.h).
const char* requiredPublisher();

std::string updaterFolder();  // <root>/OvDodedaDadoroduUpdater
std::string logPath();        // <updater folder>/log.txt
std::string logOldPath();     // <updater folder>/log_old.txt
std::string configPath();     // <updater folder>/config.txt
std::string clientFolder();   // <root>/ZaDizariZoredezeDavadi
std::string clientExePath();  // <client folder>/Zintrex Dodeda Capture.exe

inline constexpr const char* kClientImageName = "Zintrex Dodeda Capture.exe";
