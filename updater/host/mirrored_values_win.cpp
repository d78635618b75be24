// The portable code mirrors a few values of <windows.h> so that it builds
// and is tested without it; the Windows build checks each against the
// system's own definition.
#include <windows.h>
#include <wtsapi32.h>

#include "service.h"
#include "service_platform.h"
#include "session_launcher.h"
#include "session_platform.h"

static_assert(kServiceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(kServiceStopped == SERVICE_STOPPED);
static_assert(kServiceStopPending == SERVICE_STOP_PENDING);
static_assert(kServiceRunning == SERVICE_RUNNING);
static_assert(kServicePausePending == SERVICE_PAUSE_PENDING);
static_assert(kServicePaused == SERVICE_PAUSED);
static_assert(kServiceAcceptedControls ==
              (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN));
static_assert(kServiceControlStop == SERVICE_CONTROL_STOP);
static_assert(kServiceControlPause == SERVICE_CONTROL_PAUSE);
static_assert(kServiceControlContinue == SERVICE_CONTROL_CONTINUE);
static_assert(kServiceControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(kServiceControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kWaitForever == INFINITE);

static_assert(kClientCreationFlags == (CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS));
static_assert(kCreateSuspended == CREATE_SUSPENDED);
static_assert(kWtsActive == WTSActive);
