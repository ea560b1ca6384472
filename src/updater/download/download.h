#pragma once
// Brings a verified update's disk image onto the machine: into a fresh
// private directory under /tmp, over HTTPS that never accepts an invalid
// certificate, reading at most one byte more than announced, into a
// temporary file that becomes the final file only after its size and SHA-256
// match. Also the strict client that the metadata download uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "src/zvks_http/http_client.h"

namespace vodozarezuv::updater::download {

// How the strict client reaches its servers. The service uses the defaults;
// tests send the release host to a local server ("connect-to" entries,
// "HOST:PORT:ADDRESS:PORT"), so certificates are still checked
// against the host name.
struct StrictClientOptions {
  std::vector<std::string> connect_to;
};

// A blocking client for an "https" URL, with the configured proxy and the TLS
// kind remembered for its host when that kind worked without accepting an
// invalid certificate (else BuiltinTls, probed, with PlatformTls as the only
// fallback). Redirects are followed to "https" only; 30 s per request.
zvk_common::Result<zvks_http::HttpClient> strict_https_client(const std::string& url,
                                                                const StrictClientOptions& options = {});

struct DownloadedArtifact {
  std::string directory;  // the private download directory; the caller removes it after use
  std::string target;     // the verified file in it
};

// file_name must be a plain file name (the metadata checks guarantee it).
// Every failure after the directory was made removes it again.
zvk_common::Result<DownloadedArtifact> download_update_artifact(const std::string& url, const std::string& file_name,
                                                                std::uint64_t expected_size,
                                                                std::string_view expected_sha256,
                                                                const StrictClientOptions& options = {});

// Success when the whole file behind fd has the expected SHA-256 (offset is
// left at 0); path is for the messages only.
zvk_common::Result<void> verify_file_sha256(int fd, const std::string& path, std::string_view expected_sha256);

// Removes a file or a symbolic link (not what it points to); nothing there
// is success; anything else is refused.
zvk_common::Result<void> remove_update_cache_file(const std::string& path);

// Unlinks the path; a failure other than "not found" is logged.
void remove_update_file(const std::string& path);

}  // namespace vodozarezuv::updater::download
