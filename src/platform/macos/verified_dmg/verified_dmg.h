#pragma once
// Disk-image and bundle checks of the installer: attaching the update image
// at a private mount point, the file tree, identifier and version checks of
// the bundle copied out of it, and the property-list backups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/posix/os_error.h"
#include "libs/platform/posix/spawn.h"
#include "libs/platform/posix/utf8.h"
#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::platform::macos::verified_dmg {

using zvk_common::Result;

// An attached update image; detaching it (and removing its mount directory)
// when it goes.
class DmgMount {
 public:
  explicit DmgMount(std::string mount_dir) : mount_dir_(std::move(mount_dir)) {}
  ~DmgMount();
  DmgMount(DmgMount&& other) noexcept : mount_dir_(std::move(other.mount_dir_)) { other.mount_dir_.clear(); }
  DmgMount& operator=(DmgMount&&) = delete;
  DmgMount(const DmgMount&) = delete;
  DmgMount& operator=(const DmgMount&) = delete;

  const std::string& mount_dir() const { return mount_dir_; }

 private:
  std::string mount_dir_;
};

Result<void> validate_app_name(const std::string& name);

// `root` prefixes the mount directory's template (empty except in tests).
Result<DmgMount> mount_update_dmg(const std::string& dmg_path, const std::string& root = {});
void detach_update_image(const std::string& mount_dir);
void remove_mount_dir(const std::string& path);

// Refuses links that leave the bundle's frameworks and any special file.
Result<void> check_bundle_tree(const std::string& path, const std::optional<std::string>& framework_root = {});

Result<std::string> read_bundle_plist_value(const std::string& bundle_path);
Result<std::string> staged_bundle_version(const std::string& info_plist_path);

Result<void> copy_plist_file(const std::string& source, const std::string& destination);

std::vector<std::string> format_uid_list(const std::vector<std::uint32_t>& uids);

// Shared text helpers of the installer.
std::string exit_status_text(const ::platform::ProcessOutput& out);
std::string trim(std::string_view text);
using ::platform::utf8_lossy;
// Empty when the bytes are valid UTF-8, else the description of the fault.
std::string utf8_error(std::string_view bytes);
using ::platform::os_error_text;

}  // namespace vodozarezuv::platform::macos::verified_dmg
