// OvDodedaDadoroduUpdater.exe: a GUI-subsystem program, so that the
// service has no console; everything happens under the dispatcher.
#include <windows.h>

#include "service.h"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/, int /*showMode*/) {
    return runServiceProcess(systemServicePlatform());
}
