/*
 * Turns a release tag address into a verified update. The tag address is checked first, and its
 * release id gives the download directory, so nothing is fetched for a refused tag. The metadata
 * and its signature file are then downloaded into memory under a size limit and passed on
 * unparsed, because the signature covers the exact bytes.
 */
#include "src/updater/release/resolve.h"

#include <fmt/format.h>

#include <optional>

#include "src/updater/download/status_text.h"
#include "src/updater/release/address.h"

namespace vodozarezuv::updater::release {

namespace {
constexpr const char* kPackageId = "norvanta";
}  // namespace

zvk_common::Result<std::string> fetch_update_sidecar(const std::string& address,
                                                     const download::StrictClientOptions& options) {
  auto client = download::strict_https_client(address, options);
  if (!client) return std::unexpected(client.error());

  std::string body;
  // Kept apart from the response, so the status can still be reported if send returns an error
  // once the sink has stopped it.
  std::optional<long> refused_status;
  zvks_http::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.timeout = std::chrono::seconds(30);
  request.body_sink = [&](long status, std::string_view piece) {
    if (status < 200 || status > 299) {
      refused_status = status;
      return false;
    }
    // Keeps at most one byte past the limit as a marker of excess. With 10 bytes left and a piece
    // of 100, room is 11, the body ends at limit + 1 and reading stops.
    const std::size_t room = kSidecarSizeLimit + 1 - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    return body.size() <= kSidecarSizeLimit;  // past the limit nothing more is read
  };
  auto response = client->send(request);
  // Status and size are judged before the transport error, since stopping the sink may itself make
  // send fail and would hide the real reason.
  if (refused_status || (response && (response->status < 200 || response->status > 299)))
    return zvk_common::fail("Failed to download update metadata sidecar: " +
                            download::http_status_text(refused_status.value_or(response ? response->status : 0)));
  if (body.size() > kSidecarSizeLimit)
    return zvk_common::fail(fmt::format("Update metadata sidecar exceeds maximum allowed size of {} bytes",
                                        kSidecarSizeLimit));
  if (!response) return zvk_common::fail(response.error().message);
  return body;
}

ReleaseResult<VerifiedUpdate> resolve_signed_update(std::string_view tag_address, const WantedArtifact& wanted,
                                                    const ReleaseTrust& trust,
                                                    const download::StrictClientOptions& options) {
  auto tag = check_release_tag_url(tag_address, trust);
  if (!tag) return std::unexpected(std::move(tag.error()));

  UpdateExpectations expectations;
  expectations.display_version = tag->display_version;
  expectations.release_id = tag->release_id;
  expectations.wanted = wanted;
  expectations.package_id = kPackageId;
  // Borrowed from the caller; expectations does not outlive this call.
  expectations.trust = &trust;
  expectations.download_prefix = release_download_prefix(trust.release_host, tag->release_id);

  auto metadata = fetch_update_sidecar(update_metadata_url(expectations.download_prefix), options);
  if (!metadata) return release_fail(metadata.error());
  auto signature = fetch_update_sidecar(update_signature_url(expectations.download_prefix), options);
  if (!signature) return release_fail(signature.error());
  return verify_update_metadata(*metadata, *signature, expectations);
}

}  // namespace vodozarezuv::updater::release
