/*
 * Starts the agent even if its folder cannot be made, since the error_code overload reports
 * failure without throwing, and hands the caller sole ownership of it.
 */
#include "agent/agent_startup.h"

#include <filesystem>
#include <system_error>

namespace korvane {

std::unique_ptr<USBCameraAgent> startAgent(const CommandLine& commandLine, AgentPlatform platform) {
  std::error_code ignored;
  std::filesystem::create_directories(commandLine.outputDir, ignored);
  auto agent = std::make_unique<USBCameraAgent>(commandLine.outputDir, commandLine.includeRaw,
                                                std::move(platform));
  agent->start();
  return agent;
}

}  // namespace korvane
