#pragma once

#include <filesystem>
#include <string>

namespace korvane::camera {

// Makes `folder` and any parent of it that is missing, and makes each new folder's entry
// durable (fsync of the folder that holds it) before returning, so that a photo reported saved
// in a folder made for it survives a power cut together with its folder. An existing folder is no
// failure. Returns false with the reason when a folder cannot be made or its entry not saved.
bool makeInboxFolder(const std::filesystem::path& folder, std::string& error);

}  // namespace korvane::camera
