/*
 * Files each download under a rising id and later matches its outcome to that id to tell the
 * delegate.
 */
#include "agent/camera/gphoto2/download_requests.h"

#include <utility>

namespace korvane::camera {

std::uint64_t DownloadRequests::add(Request request) {
  const std::uint64_t id = next_++;
  outstanding_[id] = std::move(request);
  return id;
}

void DownloadRequests::finish(const DownloadOutcome& outcome) {
  auto found = outstanding_.find(outcome.request);
  if (found == outstanding_.end()) return;
  // Taken out of the map before the delegate is called, so the delegate can add requests without
  // disturbing this one.
  Request request = std::move(found->second);
  outstanding_.erase(found);
  if (delegate == nullptr || request.delegate == nullptr) return;
  if (!outcome.error) request.options.savedFilename = outcome.savedFilename;
  request.delegate->didDownloadFile(request.file, outcome.error, request.options,
                                    request.contextInfo);
}

}  // namespace korvane::camera
