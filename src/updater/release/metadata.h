#pragma once
// The signed update metadata of a release ("norvanta-update.json") and its
// detached signature file. The signature is checked over the exact bytes as
// downloaded before anything in them is read; only then is the metadata
// parsed and held against what the tag address and this machine expect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "src/updater/release/release_error.h"
#include "src/updater/release/trust.h"

namespace vodozarezuv::updater::release {

struct WantedArtifact {
  std::string platform;
  std::string arch;
  std::string format;
};

// What the scheduler asks for on this machine.
WantedArtifact this_machine_artifact();  // "macos", "aarch64", "dmg"

struct UpdateSignature {
  std::uint32_t schema_version = 0;
  std::string algorithm;
  std::string key_id;
  std::string signature;  // standard Base64 of 64 bytes
};

struct UpdateArtifact {
  std::string platform;
  std::string arch;
  std::string format;
  std::string url;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct UpdateMetadata {
  std::uint32_t schema_version = 0;
  std::string app;
  std::string package_id;
  std::string version;
  std::string release_id;
  std::string published_at;
  std::string signature_key_id;
  std::vector<UpdateArtifact> artifacts;
};

struct UpdateExpectations {
  std::string display_version;
  std::string release_id;
  WantedArtifact wanted;
  std::string package_id;  // "norvanta"
  const ReleaseTrust* trust = nullptr;
  std::string download_prefix;
};

struct VerifiedUpdate {
  std::string version;
  std::string url;
  std::string file_name;
  std::string sha256;  // as the metadata writes it
  std::uint64_t size = 0;
  bool operator==(const VerifiedUpdate&) const = default;
};

// Strict readers: one JSON value, every member required and none repeated,
// unknown members skipped, a record also accepted as an array of its member
// values in order; integers only where the record has integers. The error is
// the reader's own text.
zvk_common::Result<UpdateSignature> read_update_signature(std::string_view text);
zvk_common::Result<UpdateMetadata> read_update_metadata(std::string_view text);

// Not empty, not "." or "..", only 0-9, A-Z, a-z, "-", "." and "_".
bool is_valid_artifact_file_name(std::string_view name);

ReleaseResult<VerifiedUpdate> verify_update_metadata(std::string_view metadata, std::string_view signature,
                                                     const UpdateExpectations& expectations);

// The one artifact for the wanted platform, arch and format.
ReleaseResult<UpdateArtifact> select_update_artifact(const std::vector<UpdateArtifact>& artifacts,
                                                     const WantedArtifact& wanted);

// The artifact's name, digest and address; with a prefix the address must be
// exactly prefix + file name.
ReleaseResult<void> check_artifact_url(const UpdateArtifact& artifact, const std::optional<std::string>& prefix);

}  // namespace vodozarezuv::updater::release
