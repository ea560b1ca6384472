#pragma once
// Stand-ins for the macOS file tools the install script runs: chown, which
// knows macOS's "wheel" group (gid 0), and xattr -d, which removes the
// attribute from the user namespace where Linux keeps foreign attributes.

#include <string>
#include <vector>

namespace platform::apple {

int chown_main(const std::vector<std::string>& args);
int xattr_main(const std::vector<std::string>& args);

}  // namespace platform::apple
