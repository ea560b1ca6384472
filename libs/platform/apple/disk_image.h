#pragma once
// Stand-ins for the disk-image and copy tools of the installer. A disk image is
// a tar archive of the volume's contents: "hdiutil attach" unpacks it at the
// mount point and "detach" empties the mount point again; "ditto" copies a
// tree with its modes, links and special files; PlistBuddy prints a value of
// an XML property list.

#include <string>
#include <vector>

#include "libs/platform/apple/tools.h"

namespace platform::apple {

// hdiutil create -srcfolder DIR [-ov] IMAGE | attach ... | detach MOUNT [-force]
ToolResult hdiutil_standin(const std::vector<std::string>& args);
// ditto SRC DST
ToolResult ditto_standin(const std::vector<std::string>& args);
// PlistBuddy -c "Print :Key[:Sub...]" FILE
ToolResult plistbuddy_standin(const std::vector<std::string>& args);

// Copies SRC to DST the way ditto does: a directory's contents are merged into
// DST (created with its parents), links are copied as links, fifos and device
// nodes are re-created, modes kept, owners kept when running as root. An
// error text on the first failure.
std::string copy_tree(const std::string& src, const std::string& dst);

}  // namespace platform::apple
