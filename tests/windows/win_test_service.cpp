// A tiny Windows service for the service tests: once started it reports
// running until it is told to stop.

#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status = {};
// Control sets this event and ServiceMain waits on it, so a stop request reaches the thread that
// ends the service.
HANDLE stop_event = nullptr;

// Sends the whole shared struct each time, so the type and accepted controls set in ServiceMain go
// along with every state.
void Report(DWORD state) {
  status.dwCurrentState = state;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  Report(SERVICE_STOP_PENDING);
  SetEvent(stop_event);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  status_handle = RegisterServiceCtrlHandlerExW(L"", Control, nullptr);
  if (status_handle == nullptr) return;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  // Manual reset and initially unset: once set it stays set, even if the wait begins later.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event, INFINITE);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  wchar_t name[] = L"";
  // The null row ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
