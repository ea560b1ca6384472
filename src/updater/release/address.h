#pragma once
// Release addresses: the release-tag address that announces an update, the
// display version named by its release id, and the download addresses that
// belong to a release. Every rule is checked on the text as written as well
// as on the parsed URL, since the parser forgets some of what was written
// (a default port, an empty query).

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"
#include "src/updater/release/release_error.h"
#include "src/updater/release/trust.h"

namespace vodozarezuv::updater::release {

struct ReleaseTag {
  std::string release_id;       // the last path segment, e.g. "v1.2.3"
  std::string display_version;  // e.g. "1.2.3"
};

// The address rules of a release tag: "https://" + release host +
// "/norvanta/norvanta/releases/tag/" + release id, optionally with a final
// "/", and nothing else. Messages quote the address exactly as passed in.
ReleaseResult<ReleaseTag> check_release_tag_url(std::string_view address, const ReleaseTrust& trust);

// "https://" + host + "/norvanta/norvanta/releases/download/" + id + "/".
std::string release_download_prefix(std::string_view release_host, std::string_view release_id);
// The prefix + "norvanta-update.json"; its signature: that + ".sig".
std::string update_metadata_url(std::string_view download_prefix);
std::string update_signature_url(std::string_view download_prefix);

// "v1.2.3" or "1.2.3" (three numbers up to 65535, leading zeros kept) ->
// "1.2.3"; anything else is an error quoting the id as passed in.
zvk_common::Result<std::string> release_display_version(std::string_view release_id);

// Orders versions: parts folded by thousands, the last one counted ten
// times, plus a number after the first "-". Unreadable parts count 0;
// arithmetic wraps. Never fails.
std::int64_t version_number_of(std::string_view version);

// Whether an artifact address is a download of a release on the release host:
// "https://" + host + "/norvanta/norvanta/releases/download/" + id + "/" + file.
bool check_update_url_allowlist(std::string_view address, const ReleaseTrust& trust = builtin_release_trust());

// "https://" + release host + "/": the shortest text the allowlist can accept
// begins with it (its length is the allowlist's lower bound).
std::string allowlist_text_prefix(const ReleaseTrust& trust);

}  // namespace vodozarezuv::updater::release
