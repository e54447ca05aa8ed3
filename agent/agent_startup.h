#pragma once

#include <memory>

#include "agent/command_line.h"
#include "agent/usb_camera_agent.h"

namespace korvane {

// Makes the inbox folder (failures ignored: each later report tries again below it), creates the
// one agent and starts it, which writes "ready". Main thread.
std::unique_ptr<USBCameraAgent> startAgent(const CommandLine& commandLine, AgentPlatform platform);

}  // namespace korvane
