/*
 * Downloads an update file and hands out its path only after size and SHA-256 were checked.
 * download_update_artifact makes the directory and calls fetch_into, which takes a file already at
 * the target if it verifies, or else streams the body into a temporary file beside the target,
 * verifies it through the still open descriptor and renames it into place. An error from
 * fetch_into makes the caller remove the whole directory. Transfers go through
 * strict_https_client, which refuses any scheme but https.
 */
#include "src/updater/download/download.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>

#include "libs/platform/apple/tools.h"
#include "libs/platform/posix/os_error.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "libs/zvk_common/src/url/url.h"
#include "src/update_hash/update_hash.h"
#include "src/updater/download/status_text.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace vodozarezuv::updater::download {

namespace fs = std::filesystem;
namespace tls = zvk_common::tls;
using zvk_common::fail;
using zvk_common::IoError;
using zvk_common::Result;

namespace {

using zvk_common::first_invalid_utf8;
using zvk_common::utf8_lossy;

constexpr const char* kTarget = "vodozarezuv::updater::download";
constexpr const char* kUpdaterTarget = "vodozarezuv::updater";
constexpr const char* kMktemp = "/usr/bin/mktemp";
// Bounds the retries on names that are taken; another error ends the search at once.
constexpr int kTempAttempts = 16;


std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}




// mktemp creates the directory itself, so the name is already reserved when it is printed. That
// output becomes a path and must be valid UTF-8 and not blank, whereas the error text is only
// shown and may contain replaced bytes.
Result<std::string> make_private_directory() {
  auto run = platform::apple::tool_runner().run(kMktemp, {"-d", "/tmp/.norvantadownload-XXXXXX"});
  if (!run) return fail(run.error());
  if (run->exit_status != 0)
    return fail("[root-update] Failed to create private download directory: " +
                std::string(trim(utf8_lossy(run->err))));
  if (auto bad = first_invalid_utf8(run->out))
    return fail("[root-update] mktemp output error: invalid utf-8 sequence from index " + std::to_string(*bad));
  std::string dir(trim(run->out));
  if (dir.empty()) return fail("[root-update] mktemp returned an empty download directory");
  return dir;
}

// A failure is logged and not returned, so the caller still reports the error that led here.
void remove_directory(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) LOG_WARN(kUpdaterTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

// getrandom may deliver fewer bytes than asked for, so the loop goes on until all 8 are filled.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return v;
}

struct TempFile {
  std::string path;
  int fd = -1;
};

// The file is made in the target's own directory, which keeps the later rename within one file
// system. For a.dmg in process 42 the name starts with ".a.dmg.42." and ends in ".download".
Result<TempFile> create_temp_file(const fs::path& target) {
  const std::string dir = target.parent_path().string();
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string path = dir + "/." + name + "." + std::to_string(::getpid()) + "." + std::to_string(random_u64()) +
                       ".download";
    // O_EXCL fails on an existing name, a symbolic link included, so the descriptor belongs to a
    // file created here; that EEXIST leads to another random name. Read access is needed because
    // the digest is later computed through the same descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{std::move(path), fd};
    if (errno != EEXIST) return fail(platform::os_error_text(errno));
  }
  return fail("Failed to create temporary update file");
}

// write may take only part of the data, so the rest is offered again from where it stopped. On
// failure the bytes already written stay in the file.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// The steps after the directory exists; any error makes the caller remove it.
Result<std::string> fetch_into(const std::string& dir, const std::string& url, const std::string& file_name,
                               std::uint64_t expected_size, std::string_view expected_sha256,
                               const StrictClientOptions& options) {
  const fs::path target = fs::path(dir) / file_name;
  const std::string target_text = target.string();

  struct stat st {};
  // lstat, not stat: a symbolic link must be seen as a link and not judged by the file it points
  // to.
  if (::lstat(target_text.c_str(), &st) == 0) {
    // The size is compared first because it costs nothing; only a file of the right size is
    // hashed.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected_size) {
      // If the entry has become a link since the lstat, O_NOFOLLOW makes the open fail and the
      // entry counts as not verified.
      int fd = ::open(target_text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      Result<void> verified = fd >= 0 ? verify_file_sha256(fd, target_text, expected_sha256) : fail(platform::os_error_text(errno));
      if (fd >= 0) ::close(fd);
      if (verified) return target_text;
      LOG_WARN(kTarget, "[root-update] Removing cached update file with invalid SHA256: {}", verified.error().message);
    } else if (S_ISREG(st.st_mode)) {
      LOG_WARN(kTarget, "[root-update] Removing cached update file with size mismatch for {}: expected {}, got {}",
               target_text, expected_size, st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      LOG_WARN(kTarget, "[root-update] Removing cached update symlink: {}", target_text);
    } else {
      return fail("Refusing to use update cache path that is not a regular file: " + target_text);
    }
    // Reached for a wrong digest, a wrong size or a link. Once the entry is gone, the download
    // goes on as if nothing had been there.
    if (auto removed = remove_update_cache_file(target_text); !removed) return std::unexpected(removed.error());
  } else if (errno != ENOENT) {
    return fail(platform::os_error_text(errno));
  }

  auto client = strict_https_client(url, options);
  if (!client) return std::unexpected(client.error());

  // The body is streamed: the status is judged before anything is written,
  // and the copy stops at one byte past the announced size.
  const std::uint64_t limit =
      expected_size == std::numeric_limits<std::uint64_t>::max() ? expected_size : expected_size + 1;
  // The sink can only answer true or false, so it leaves the reason for a stop in these variables,
  // and the code after send() sorts them out.
  std::optional<long> refused_status;
  std::optional<TempFile> temp;
  std::optional<std::string> local_error;  // our own failure inside the transfer
  // Bytes written to the temporary file. With 4000 announced the limit is 4001: a body of 5000
  // bytes stops at 4001, which differs from 4000 and fails the size check. Without the extra byte
  // it would look exact. For the largest 64-bit value the addition would wrap to 0, hence the
  // special case above.
  std::uint64_t copied = 0;
  bool at_limit = false;

  // Called by the sink for the first accepted piece, or after send() when no piece came. The
  // target is checked first because the temporary path is built from its directory and its name.
  auto open_temp = [&]() -> bool {
    if (!target.has_parent_path()) {
      local_error = "Update file has no parent directory: " + target_text;
      return false;
    }
    if (!target.has_filename()) {
      local_error = "Update file has no file name: " + target_text;
      return false;
    }
    auto created = create_temp_file(target);
    if (!created) {
      local_error = created.error().message;
      return false;
    }
    temp = std::move(*created);
    return true;
  };

  zvks_http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // Returning false stops the transfer. The status comes before the file is opened, so the text of
  // an error page is not written to disk.
  request.body_sink = [&](long status, std::string_view piece) -> bool {
    if (status < 200 || status > 299) {
      refused_status = status;
      return false;
    }
    if (!temp && !open_temp()) return false;
    std::uint64_t room = limit - copied;
    // The last piece is cut to the room left: at 4000 of 4001 bytes only one more byte of it is
    // written.
    if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
    if (!write_all(temp->fd, piece)) {
      local_error = platform::os_error_text(errno);
      return false;
    }
    copied += piece.size();
    if (copied == limit) {
      at_limit = true;  // the extra byte is in: nothing more is read
      return false;
    }
    return true;
  };

  // Resetting temp at the end makes a second call do nothing.
  auto discard_temp = [&] {
    if (!temp) return;
    remove_update_file(temp->path);
    ::close(temp->fd);
    temp.reset();
  };

  auto response = client->send(request);
  // A stop by the sink can make send() fail as well, so the recorded causes are looked at before
  // its own error, which would hide them.
  if (refused_status) return fail("Failed to download the new version file: " + http_status_text(*refused_status));
  if (local_error) {
    discard_temp();
    return fail(*local_error);
  }
  // Stopping at the limit is not a transport failure: it goes on to the size check, whose message
  // gives both sizes.
  if (!response && !at_limit) {
    discard_temp();
    return fail(response.error().message);
  }
  if (response && (response->status < 200 || response->status > 299))  // a response without a body
    return fail("Failed to download the new version file: " + http_status_text(response->status));
  // With an empty body the sink had no piece to open the file for. An empty file is made here, and
  // it fails the size check unless 0 bytes were announced.
  if (!temp && !open_temp()) return fail(*local_error);

  if (copied != expected_size) {
    std::string message = fmt::format("Update artifact size mismatch for {}: expected {}, got {}", temp->path,
                                      expected_size, copied);
    discard_temp();
    return fail(std::move(message));
  }
  // Reads the file back through the open descriptor, so the digest covers what was written, and
  // does so before the file gets its final name.
  if (auto verified = verify_file_sha256(temp->fd, temp->path, expected_sha256); !verified) {
    discard_temp();
    return std::unexpected(verified.error());
  }
  ::close(temp->fd);
  temp->fd = -1;
  // The descriptor is closed from here on, so the failures below unlink by path and leave out
  // discard_temp, which would close it as well.
  const std::string temp_path = temp->path;
  // Clears the target once more, so that a directory or other special object there ends in a clear
  // refusal and not in a failed rename.
  if (auto removed = remove_update_cache_file(target_text); !removed) {
    remove_update_file(temp_path);
    return std::unexpected(removed.error());
  }
  if (::rename(temp_path.c_str(), target_text.c_str()) != 0) {
    std::string message = platform::os_error_text(errno);
    remove_update_file(temp_path);
    return fail(std::move(message));
  }
  return target_text;
}

}  // namespace

Result<zvks_http::HttpClient> strict_https_client(const std::string& url, const StrictClientOptions& options) {
  auto parsed = zvk_common::url::parse(url);
  if (!parsed) return fail(parsed.error().text());
  // Checked before a client exists, so a plain http address fails without a connection.
  if (parsed->scheme() != "https") return fail("Strict HTTP client requires HTTPS: " + url);

  auto remembered = tls::cached_tls_type(url);
  auto accepted = tls::cached_accept_invalid_cert(url);
  // A kind is proven only if it worked with the certificate checked.
  const bool proven = remembered && accepted == false;
  // A kind remembered together with an accepted invalid certificate is not proven: the client then
  // starts from BuiltinTls, as if nothing were known about the host.
  const zvks_http::TlsType kind = proven ? *remembered : zvks_http::TlsType::BuiltinTls;

  zvks_http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(30);
  client_options.https_only = true;
  client_options.connect_to = options.connect_to;
  // accept and starting_accept false: no attempt may accept an invalid
  // certificate, whatever allow-insecure-tls-fallback says.
  return zvks_http::http_client_with_fallback(url, url, kind, proven, false, false,
                                              zvk_common::config::effective_proxy_settings(), client_options);
}

Result<DownloadedArtifact> download_update_artifact(const std::string& url, const std::string& file_name,
                                                    std::uint64_t expected_size, std::string_view expected_sha256,
                                                    const StrictClientOptions& options) {
  auto dir = make_private_directory();
  if (!dir) return std::unexpected(dir.error());
  // Sets the mode before anything is put into the directory, so that only its owner can enter from
  // then on.
  while (::chmod(dir->c_str(), 0700) != 0) {
    if (errno != EINTR) return fail(platform::os_error_text(errno));
  }
  auto target = fetch_into(*dir, url, file_name, expected_size, expected_sha256, options);
  if (!target) {
    remove_directory(*dir);
    return std::unexpected(target.error());
  }
  return DownloadedArtifact{std::move(*dir), std::move(*target)};
}

// Turns the outcome into a message. After the three checks only the I/O error is left in the
// variant, so the final std::get cannot throw.
Result<void> verify_file_sha256(int fd, const std::string& path, std::string_view expected_sha256) {
  auto outcome = update_hash::file_sha256_hex(fd, expected_sha256);
  if (std::holds_alternative<update_hash::Sha256Match>(outcome)) return {};
  if (std::holds_alternative<update_hash::Sha256Malformed>(outcome))
    return fail("Expected update file SHA256 is malformed for " + path);
  if (auto* m = std::get_if<update_hash::Sha256Mismatch>(&outcome))
    return fail("SHA256 mismatch for " + path + ": expected " + m->expected + ", got " + m->actual);
  return fail(std::get<IoError>(outcome).message);
}

Result<void> remove_update_cache_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(platform::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return fail("Refusing to remove update cache path that is not a file: " + path);
  if (::unlink(path.c_str()) != 0) return fail(platform::os_error_text(errno));
  return {};
}

void remove_update_file(const std::string& path) {
  // Nothing is returned because the callers here are already reporting an error of their own; a
  // file that is gone is what they wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    LOG_WARN(kTarget, "[root-update] Failed to remove update file {}: {}", path, platform::os_error_text(errno));
}

}  // namespace vodozarezuv::updater::download
