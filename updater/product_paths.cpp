#include "product_config.h"

std::string updaterFolder() { return std::string(productRoot()) + "/OvDodedaDadoroduUpdater"; }
std::string logPath() { return updaterFolder() + "/log.txt"; }
std::string logOldPath() { return updaterFolder() + "/log_old.txt"; }
std::string configPath() { return updaterFolder() + "/config.txt"; }
std::string clientFolder() { return std::string(productRoot()) + "/ZaDizariZoredezeDavadi"; }
std::string clientExePath() { return clientFolder() + "/" + kClientImageName; }
