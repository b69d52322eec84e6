// How "\\.\IPC" reaches the IPC router's control device from user mode.
#pragma once

#include "platform/user/sim_user.h"

namespace vk::user {

// The device that CreateFileW("\\.\IPC") opens when no device of that name is registered: the router process named
// by VK_IPC_SOCKET when it is set, otherwise the router's control device in this process, through the framework
// stand-in.
UserDevice* IpcControlDevice();
// The router's control device in this process, whatever the environment names.
UserDevice* LocalIpcControlDevice();

}  // namespace vk::user
