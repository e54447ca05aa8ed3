#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/camera/gphoto2/gphoto2_device_browser.h"
#include "agent/event_stream.h"
#include "agent/run_loop.h"
#include "agent/usb_camera_agent.h"

namespace korvane::camera::testing {

// A value of an event line: its text, or its count written as text; "" when absent.
inline std::string valueOf(const EventRecord& record, const std::string& key) {
  for (const auto& [name, value] : record) {
    if (name != key) continue;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::to_string(std::get<std::uint64_t>(value));
  }
  return "";
}

// The real agent on the libgphoto2 browser, with its event lines kept for the test. Lives on the
// test's thread, which runs the loop.
class AgentOnGphoto2 {
 public:
  AgentOnGphoto2(const std::filesystem::path& inbox, Gphoto2BrowserOptions options) {
    AgentPlatform platform;
    platform.makeDeviceBrowser = [this, options] {
      return makeGphoto2DeviceBrowser(loop_, options);
    };
    platform.emit = [this](const EventRecord& record) { events_.push_back(record); };
    agent_ = std::make_unique<USBCameraAgent>(inbox.string(), false, std::move(platform));
    agent_->start();
  }
  ~AgentOnGphoto2() {
    agent_.reset();
    loop_.runUntilIdle();
  }

  // Runs the loop until `count` lines of event `name` were written or the deadline passed; returns
  // those lines.
  std::vector<EventRecord> waitFor(const std::string& name, std::size_t count = 1,
                                   std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      loop_.runUntilIdle();
      std::vector<EventRecord> found = linesOf(name);
      if (found.size() >= count || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<EventRecord> linesOf(const std::string& name) const {
    std::vector<EventRecord> found;
    for (const auto& record : events_) {
      if (valueOf(record, "event") == name) found.push_back(record);
    }
    return found;
  }

  std::string transcript() const {
    std::string text;
    for (const auto& record : events_) text += serializeEvent(record).value_or("?") + "\n";
    return text;
  }

  USBCameraAgent& agent() { return *agent_; }

 private:
  RunLoop loop_;
  std::vector<EventRecord> events_;
  std::unique_ptr<USBCameraAgent> agent_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Bytes that differ from file to file and from place to place.
inline std::string pattern(std::size_t size, char seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>(static_cast<std::size_t>(seed) + i * 7 + i / 251);
  }
  return content;
}

inline std::filesystem::path makeTempDir(const std::string& what) {
  auto dir = std::filesystem::temp_directory_path() /
             ("gphoto2-" + what + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string today() { return dayFolderName(std::chrono::system_clock::now()); }

}  // namespace korvane::camera::testing
