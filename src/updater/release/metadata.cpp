#include "src/updater/release/metadata.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/url/url.h"

namespace vodozarezuv::updater::release {

namespace json = zvk_common::json;

namespace {

constexpr const char* kExpectedApp = "norvanta";

template <class T>
json::Result<void> assign(json::Result<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

json::Result<void> read_text(json::Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(*s);
  return {};
}

// One record, as an object of named members or as an array of its member
// values in order. read_member(i) reads the value of member i.
template <std::size_t N, class F>
json::Result<void> read_record(json::Reader& r, const char* record, const std::array<std::string_view, N>& names,
                               F&& read_member) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == json::ValueKind::Array) {
    if (auto b = r.begin_array(); !b) return b;
    auto wrong_length = [&](std::size_t n) {
      return std::unexpected(r.error(json::ErrorKind::InvalidLength,
                                     fmt::format("invalid length {}, expected struct {} with {} elements", n,
                                                 record, N)));
    };
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return wrong_length(i);
      if (auto m = read_member(i); !m) return m;
    }
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return wrong_length(N + 1);
    return {};
  }

  if (*kind != json::ValueKind::Object) {
    const char* found = *kind == json::ValueKind::Unsigned ? "a number" : json::kind_description(*kind);
    return std::unexpected(
        r.error(json::ErrorKind::InvalidType, fmt::format("invalid type: {}, expected struct {}", found, record)));
  }
  if (auto b = r.begin_object(); !b) return b;
  std::array<bool, N> seen{};
  std::vector<std::string> other_names;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string name(**key);
    auto duplicate = [&] {
      return std::unexpected(r.error(json::ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name)));
    };
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      if (std::find(other_names.begin(), other_names.end(), name) != other_names.end()) return duplicate();
      other_names.push_back(name);
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    const auto i = static_cast<std::size_t>(it - names.begin());
    if (seen[i]) return duplicate();
    seen[i] = true;
    if (auto m = read_member(i); !m) return m;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i])
      return std::unexpected(r.error(json::ErrorKind::MissingField, fmt::format("missing field `{}`", names[i])));
  return {};
}

constexpr std::array<std::string_view, 4> kSignatureMembers = {"schema_version", "algorithm", "key_id", "signature"};
constexpr std::array<std::string_view, 7> kArtifactMembers = {"platform",  "arch", "format", "url",
                                                              "file_name", "size", "sha256"};
constexpr std::array<std::string_view, 8> kMetadataMembers = {
    "schema_version", "app", "package_id", "version", "release_id", "published_at", "signature_key_id", "artifacts"};

json::Result<void> read_artifact(json::Reader& r, UpdateArtifact& a) {
  return read_record(r, "UpdateArtifact", kArtifactMembers, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return read_text(r, a.platform);
      case 1: return read_text(r, a.arch);
      case 2: return read_text(r, a.format);
      case 3: return read_text(r, a.url);
      case 4: return read_text(r, a.file_name);
      case 5: return assign(r.read_integer<std::uint64_t>("u64"), a.size);
      default: return read_text(r, a.sha256);
    }
  });
}

json::Result<void> read_artifacts(json::Reader& r, std::vector<UpdateArtifact>& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != json::ValueKind::Array) {
    const char* found = *kind == json::ValueKind::Unsigned ? "a number" : json::kind_description(*kind);
    return std::unexpected(
        r.error(json::ErrorKind::InvalidType, fmt::format("invalid type: {}, expected a sequence", found)));
  }
  if (auto b = r.begin_array(); !b) return b;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    UpdateArtifact a;
    if (auto m = read_artifact(r, a); !m) return m;
    out.push_back(std::move(a));
  }
}

template <class T, class F>
zvk_common::Result<T> read_document(std::string_view text, F&& read) {
  json::Reader r(text);
  T value;
  auto done = read(r, value);
  if (done) done = r.finish();
  if (!done) return zvk_common::fail(done.error().text());
  return value;
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// libsodium is set up once per process; a failure is remembered.
const std::optional<std::string>& sodium_failure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (sodium_init() < 0) return "the cryptographic library cannot be initialised";
    return std::nullopt;
  }();
  return failure;
}

}  // namespace

WantedArtifact this_machine_artifact() { return WantedArtifact{"macos", "aarch64", "dmg"}; }

zvk_common::Result<UpdateSignature> read_update_signature(std::string_view text) {
  return read_document<UpdateSignature>(text, [](json::Reader& r, UpdateSignature& s) {
    return read_record(r, "UpdateSignature", kSignatureMembers, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return assign(r.read_integer<std::uint32_t>("u32"), s.schema_version);
        case 1: return read_text(r, s.algorithm);
        case 2: return read_text(r, s.key_id);
        default: return read_text(r, s.signature);
      }
    });
  });
}

zvk_common::Result<UpdateMetadata> read_update_metadata(std::string_view text) {
  return read_document<UpdateMetadata>(text, [](json::Reader& r, UpdateMetadata& m) {
    return read_record(r, "UpdateMetadata", kMetadataMembers, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return assign(r.read_integer<std::uint32_t>("u32"), m.schema_version);
        case 1: return read_text(r, m.app);
        case 2: return read_text(r, m.package_id);
        case 3: return read_text(r, m.version);
        case 4: return read_text(r, m.release_id);
        case 5: return read_text(r, m.published_at);
        case 6: return read_text(r, m.signature_key_id);
        default: m.artifacts.clear(); return read_artifacts(r, m.artifacts);
      }
    });
  });
}

bool is_valid_artifact_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
  });
}

ReleaseResult<VerifiedUpdate> verify_update_metadata(std::string_view metadata, std::string_view signature,
                                                     const UpdateExpectations& expectations) {
  auto sig = read_update_signature(signature);
  if (!sig) return release_fail("invalid update signature JSON", sig.error().message);
  if (sig->schema_version != 1) return release_fail("unsupported update signature schema version");
  if (sig->algorithm != "ed25519") return release_fail("unsupported update signature algorithm");

  // Room for whatever the text decodes to, so that only the encoding itself
  // can fail here and a wrong length is judged below.
  std::vector<unsigned char> raw(sig->signature.size() / 4 * 3 + 3);
  std::size_t raw_len = 0;
  if (sodium_base642bin(raw.data(), raw.size(), sig->signature.data(), sig->signature.size(), nullptr, &raw_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return release_fail("invalid update signature base64", "not padded standard Base64");
  raw.resize(raw_len);
  bool canonical = raw_len == crypto_sign_BYTES;
  if (canonical) {
    std::string again(sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(again.data(), again.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    again.resize(again.size() - 1);  // the terminating NUL
    canonical = again == sig->signature;
  }
  if (!canonical) return release_fail("invalid update signature length or encoding");
  // A signature whose last byte has one of its three high bits set can never
  // be valid: its scalar would not be reduced.
  if (raw[63] > 31) return release_fail("invalid update signature bytes");

  const ReleaseTrust& trust = expectations.trust ? *expectations.trust : builtin_release_trust();
  auto key = std::find_if(trust.keys.begin(), trust.keys.end(), [&](const TrustedUpdateKey& k) {
    return k.key_id == sig->key_id && k.algorithm == sig->algorithm;
  });
  if (key == trust.keys.end()) return release_fail("unsupported update signature key");

  if (const auto& failure = sodium_failure()) return release_fail(*failure);
  std::string message = trust.signed_message_prefix;
  message.append(metadata);
  if (crypto_sign_verify_detached(raw.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key->public_key.data()) != 0)
    return release_fail("invalid update metadata signature");

  auto meta = read_update_metadata(metadata);
  if (!meta) return release_fail("invalid update metadata JSON", meta.error().message);
  if (meta->schema_version != 1) return release_fail("unsupported update metadata schema version");
  if (meta->signature_key_id != sig->key_id) return release_fail("update metadata signature key id mismatch");
  if (meta->app != kExpectedApp) return release_fail("update metadata app mismatch");
  if (meta->package_id != expectations.package_id) return release_fail("update metadata package id is not allowed");
  if (meta->version != expectations.display_version) return release_fail("update metadata version mismatch");
  if (meta->release_id != expectations.release_id) return release_fail("update metadata release id mismatch");
  for (const auto& a : meta->artifacts)
    if (!is_valid_artifact_file_name(a.file_name)) return release_fail("invalid update artifact file name");

  auto artifact = select_update_artifact(meta->artifacts, expectations.wanted);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  if (auto ok = check_artifact_url(*artifact, expectations.download_prefix); !ok)
    return std::unexpected(std::move(ok.error()));
  return VerifiedUpdate{meta->version, artifact->url, artifact->file_name, artifact->sha256, artifact->size};
}

ReleaseResult<UpdateArtifact> select_update_artifact(const std::vector<UpdateArtifact>& artifacts,
                                                     const WantedArtifact& wanted) {
  auto matches = [&](const UpdateArtifact& a) {
    return a.platform == wanted.platform && a.arch == wanted.arch && a.format == wanted.format;
  };
  auto first = std::find_if(artifacts.begin(), artifacts.end(), matches);
  if (first == artifacts.end()) return release_fail("matching update artifact not found");
  if (std::find_if(std::next(first), artifacts.end(), matches) != artifacts.end())
    return release_fail("multiple matching update artifacts found");
  return *first;
}

ReleaseResult<void> check_artifact_url(const UpdateArtifact& artifact, const std::optional<std::string>& prefix) {
  if (!is_valid_artifact_file_name(artifact.file_name)) return release_fail("invalid update artifact file name");
  if (!is_hex64(artifact.sha256)) return release_fail("invalid update artifact sha256");
  auto url = zvk_common::url::parse(artifact.url);
  if (!url) return release_fail("invalid update artifact URL", url.error().text());
  if (url->query() || url->fragment()) return release_fail("update artifact URL must not contain query or fragment");
  if (prefix) {
    if (artifact.url != *prefix + artifact.file_name)
      return release_fail("update artifact URL is outside expected release prefix");
  } else if (url->scheme() != "https" || !url->host() || !url->username().empty() || !url->password().empty()) {
    return release_fail("signed update artifact URL must be an HTTPS URL without credentials");
  }
  const std::string path = url->path();
  auto slash = path.rfind('/');
  if (!path.starts_with('/') || slash == std::string::npos)
    return release_fail("update artifact URL has no basename");
  if (path.substr(slash + 1) != artifact.file_name) return release_fail("update artifact URL basename mismatch");
  return {};
}

}  // namespace vodozarezuv::updater::release
