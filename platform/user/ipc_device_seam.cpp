// seam: the router's control device. Filled by the IPC router subsystem once its control device ("\Device\IPC",
// link "\DosDevices\IPC") can be opened and driven from user mode through the framework stand-in; until then
// "\\.\IPC" is only reachable when a device of that name is registered with vk::user::RegisterDevice.
#include "platform/user/ipc_device_seam.h"

namespace vk::user {

UserDevice* IpcControlDevice() { return nullptr; }

}  // namespace vk::user
