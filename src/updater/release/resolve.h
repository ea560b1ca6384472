#pragma once
// From a release-tag address to the one verified disk image of that release
// for this machine: the address rules, the two companion files of the
// release (metadata and detached signature, held in memory only), the
// signature over their exact bytes and the checks of every field.

#include <string>
#include <string_view>

#include "src/updater/download/download.h"
#include "src/updater/release/metadata.h"
#include "src/updater/release/release_error.h"
#include "src/updater/release/trust.h"

namespace vodozarezuv::updater::release {

inline constexpr std::size_t kSidecarSizeLimit = 1048576;

// The body of a small release file over the strict client, within 30 s and
// at most kSidecarSizeLimit bytes (one more byte is read to tell).
zvk_common::Result<std::string> fetch_update_sidecar(const std::string& address,
                                                     const download::StrictClientOptions& options = {});

ReleaseResult<VerifiedUpdate> resolve_signed_update(std::string_view tag_address, const WantedArtifact& wanted,
                                                    const ReleaseTrust& trust = builtin_release_trust(),
                                                    const download::StrictClientOptions& options = {});

}  // namespace vodozarezuv::updater::release
