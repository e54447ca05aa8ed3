/*
 * Plays the camera and device browser roles without hardware. Download requests wait in a list
 * until the driver finishes or fails them by index; finishing one writes a real file through
 * InboxFileWriter. Notices, completions and device reports are posted to the run loop rather than
 * delivered directly, so delegates are called back only when the loop runs.
 */
#include "agent/camera/simulated_camera.h"

#include <algorithm>
#include <utility>

#include "agent/camera/inbox_file_writer.h"

namespace korvane::camera {

SimulatedCamera::SimulatedCamera(RunLoop& loop, std::optional<std::string> name,
                                 std::optional<std::string> uuid)
    : loop_(loop), name_(std::move(name)), uuid_(std::move(uuid)) {}

void SimulatedCamera::requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                                          CameraDeviceDownloadDelegate* delegate,
                                          std::optional<std::string> contextInfo) {
  // The delegate is kept as a plain pointer, so it must outlive the request and its posted
  // completion.
  pending_.push_back({file, options, delegate, std::move(contextInfo)});
}

void SimulatedCamera::post(std::function<void(CameraDeviceDelegate&)> notice) {
  // Holding self keeps the camera alive until the notice runs, which also keeps valid the plain
  // this that the notices capture. The camera must therefore be owned by a shared_ptr. delegate_
  // is read at delivery: one cleared in the meantime gets nothing.
  loop_.post([self = shared_from_this(), notice = std::move(notice)] {
    if (self->delegate_ != nullptr) notice(*self->delegate_);
  });
}

void SimulatedCamera::openSession(std::optional<CameraError> error) {
  post([this, error](CameraDeviceDelegate& d) { d.deviceDidOpenSession(*this, error); });
}

void SimulatedCamera::closeSession(std::optional<CameraError> error) {
  post([this, error](CameraDeviceDelegate& d) { d.deviceDidCloseSession(*this, error); });
}

void SimulatedCamera::completeCatalog(std::optional<std::vector<CameraItemRef>> mediaFiles) {
  // Set at once, not with the notice, so mediaFiles() already returns the new list when the
  // delegate is told.
  mediaFiles_ = std::move(mediaFiles);
  post(
      [this](CameraDeviceDelegate& d) { d.deviceDidBecomeReadyWithCompleteContentCatalog(*this); });
}

void SimulatedCamera::addItems(std::vector<CameraItemRef> items) {
  post([this, items = std::move(items)](CameraDeviceDelegate& d) {
    d.cameraDeviceDidAddItems(*this, items);
  });
}

void SimulatedCamera::removeSelf() {
  post([this](CameraDeviceDelegate& d) { d.didRemoveDevice(*this); });
}

SimulatedCamera::PendingDownload SimulatedCamera::takePending(std::size_t index) {
  // at() throws on a bad index before anything is removed. Later downloads move down by one: after
  // taking 0, the former 1 is 0.
  PendingDownload download = std::move(pending_.at(index));
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  return download;
}

void SimulatedCamera::finishDownload(std::size_t index, const std::string& content) {
  PendingDownload download = takePending(index);
  std::string problem;
  // With no target folder there is no writer and problem stays empty, so the download ends in an
  // error without a reason.
  auto writer = download.options.downloadsDirectoryURL
                    ? InboxFileWriter::open(*download.options.downloadsDirectoryURL, problem)
                    : nullptr;
  std::optional<std::string> saved;
  // Content is flushed before the file gets its name, so a name never appears for data that failed
  // to reach the disk.
  if (writer && writer->write(content.data(), content.size(), problem) &&
      writer->flushToDisk(problem)) {
    // A file without a name is passed on as "", which safeFileName turns into "unnamed".
    saved = writer->linkIntoPlace(download.file->name.value_or(""), problem);
  }
  if (!saved) {
    postCompletion(std::move(download),
                   CameraError{problem.empty() ? std::nullopt : std::optional(problem)});
    return;
  }
  // The name actually given, which on a clash differs from the camera's: "IMG-1.JPG" for
  // "IMG.JPG".
  download.options.savedFilename = *saved;
  postCompletion(std::move(download), std::nullopt);
}

void SimulatedCamera::failDownload(std::size_t index, std::optional<CameraError> error) {
  // A missing error becomes a default CameraError, since nullopt in the completion would mean
  // success.
  postCompletion(takePending(index), error.value_or(CameraError{}));
}

void SimulatedCamera::postCompletion(PendingDownload download, std::optional<CameraError> error) {
  loop_.post([self = shared_from_this(), download = std::move(download), error] {
    if (download.delegate != nullptr) {
      download.delegate->didDownloadFile(download.file, error, download.options,
                                         download.contextInfo);
    }
  });
}

void SimulatedDeviceBrowser::start() {
  started_ = true;
  // Catches up on devices attached earlier, for which attach posted no report.
  for (const auto& device : attached_) report(device, true);
}

void SimulatedDeviceBrowser::attach(const std::shared_ptr<Device>& device) {
  attached_.push_back(device);
  if (started_) report(device, true);
}

void SimulatedDeviceBrowser::detach(const std::shared_ptr<Device>& device) {
  std::erase(attached_, device);
  if (started_) report(device, false);
}

void SimulatedDeviceBrowser::report(const std::shared_ptr<Device>& device, bool added) {
  // The device is held by the task, so it can still be reported after detach dropped it from the
  // list. The browser is captured as a plain pointer and must outlive its posted reports.
  loop_.post([this, device, added] {
    if (delegate_ == nullptr) return;
    if (added) {
      delegate_->deviceBrowserDidAddDevice(*this, device, false);
    } else {
      delegate_->deviceBrowserDidRemoveDevice(*this, device, false);
    }
  });
}

CameraItemRef makeFile(std::optional<std::string> name, std::optional<Date> creationDate,
                       std::optional<Date> modificationDate) {
  auto item = std::make_shared<CameraItem>();
  item->kind = CameraItem::Kind::file;
  item->name = std::move(name);
  item->creationDate = creationDate;
  item->modificationDate = modificationDate;
  return item;
}

CameraItemRef makeFolder(std::optional<std::string> name) {
  auto item = std::make_shared<CameraItem>();
  item->kind = CameraItem::Kind::folder;
  item->name = std::move(name);
  return item;
}

}  // namespace korvane::camera
