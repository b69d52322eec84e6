// A router process: loads the router driver on the stand-in platform (real time) and serves its control device to
// other processes on a Unix-domain socket until SIGTERM or SIGINT.
//   ipc_router_daemon <socket path> [node id]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipcrouter/driver.h"
#include "platform/kernel/sim_control.h"
#include "platform/kernel/status_names.h"
#include "platform/user/ipc_remote.h"
#include "platform/wdf/sim_wdf_io.h"

// Sets up the simulated kernel, user and WDF layers, writes the driver's registry parameters,
// loads the driver, adds its device and starts the socket server. From then on the main thread
// only waits for a signal while the server handles clients. Teardown runs in the opposite order:
// server, device, driver. A failure before serving returns 1 without that teardown.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socket path> [node id]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits it; main takes the signal below
  unsetenv(vk::user::kIpcSocketVariable);

  vk::kernel::Reset(vk::kernel::ClockMode::Real);
  vk::user::Reset();
  vk::wdf::Reset();
  vk::wdf::ResetIo();
  const std::u16string params =
      u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";
  vk::wdf::SetParametersKeyPath(params);
  vk::kernel::RegistrySetDword(params, u"NumTransports", 0);
  // Base 0 lets the node id be written as 16 or 0x10, while 010 is octal 8. Without the argument
  // no value is written.
  if (argc > 2) vk::kernel::RegistrySetDword(params, u"ProcessorID", (uint32_t)std::strtoul(argv[2], nullptr, 0));
  DRIVER_OBJECT drv = {};
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731");
  NTSTATUS status = DriverEntry(&drv, &path);
  if (status != STATUS_SUCCESS) {
    std::fprintf(stderr, "router: DriverEntry returned %s\n", vk::StatusText(status).c_str());
    return 1;
  }
  status = vk::wdf::AddDevice(WdfGetDriver(), IpcrEvtDeviceAdd);
  if (status != STATUS_SUCCESS) {
    std::fprintf(stderr, "router: adding the device returned %s\n", vk::StatusText(status).c_str());
    return 1;
  }
  vk::user::IpcSocketServer server;
  if (!server.Start(argv[1])) {
    std::fprintf(stderr, "router: cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("router: \\\\.\\IPC served on %s\n", argv[1]);
  std::fflush(stdout);
  int sig = 0;
  {
    vk::kernel::ExternalWaitScope outside;
    // Takes the blocked signal as a plain return value, so the teardown below runs as ordinary
    // code on this thread, not in a signal handler.
    sigwait(&stop, &sig);
  }
  // The server stops first, so that clients are no longer served when the device is removed.
  server.Stop();
  WDFDEVICE device = vk::wdf::FindDevice(u"\\Device\\IPC");
  if (device) vk::wdf::RemoveDevice(device);
  vk::kernel::Settle();
  WdfDriverMiniportUnload(WdfGetDriver());
  std::printf("router: stopped\n");
  return 0;
}
