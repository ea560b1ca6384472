/*
 * Hashes small files against known digests and checks each outcome: match, mismatch, malformed
 * expectation and I/O error. The descriptor's offset, or an invalid descriptor, shows what was
 * done with the file.
 */
#include "src/update_hash/update_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/testing/testing.h"

namespace vodozarezuv::update_hash {
namespace {

// sha256("abc")
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct OpenFile {
  int fd;
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(FileSha256, ExpectationIsNormalisedBeforeComparing) {
  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "f", "abc");
  std::string upper = kAbc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& expected : {std::string(kAbc), upper, " \t" + std::string(kAbc) + "\n "}) {
    OpenFile f(dir / "f");
    ASSERT_GE(f.fd, 0);
    // Start away from 0: the hash covers the whole file regardless.
    ASSERT_EQ(::lseek(f.fd, 2, SEEK_SET), 2);
    EXPECT_TRUE(std::holds_alternative<Sha256Match>(file_sha256_hex(f.fd, expected))) << expected;
    EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), 0) << "offset handed back at 0";
  }
}

TEST(FileSha256, MismatchCarriesNormalisedExpectationAndActualDigest) {
  zvk_testing::TempDir dir;
  // One letter away from the text behind kAbc, so the expectation is well formed but does not fit.
  zvk_testing::write_file(dir / "f", "abd");
  OpenFile f(dir / "f");
  std::string upper = "  " + std::string(kAbc);
  // Index 2 is the first digit after the two spaces: the expectation starts with "Ba78" and must
  // come back trimmed as "ba78".
  upper[2] = 'B';
  auto outcome = file_sha256_hex(f.fd, upper);
  auto* m = std::get_if<Sha256Mismatch>(&outcome);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->expected, kAbc);
  EXPECT_EQ(m->actual, "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
}

TEST(FileSha256, MalformedExpectationsNeverTouchTheFile) {
  const std::string good = kAbc;
  // In turn: 63 digits, 65 digits, 64 characters starting with 'g', an empty text, and 64
  // characters with a space in the middle, which trimming does not reach.
  for (const std::string& bad : {good.substr(0, 63), good + "0", std::string("g").append(good, 1), std::string(),
                                 good.substr(0, 32) + " " + good.substr(33)}) {
    // -1 is no descriptor at all: any file access would be an I/O outcome.
    EXPECT_TRUE(std::holds_alternative<Sha256Malformed>(file_sha256_hex(-1, bad))) << bad;
  }
}

TEST(FileSha256, ReadFailureIsAnIoOutcome) {
  zvk_testing::TempDir dir;
  // A directory can be opened read-only, but read() on it fails, so the error comes from a valid
  // descriptor and a well-formed expectation.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto outcome = file_sha256_hex(fd, kAbc);
  ::close(fd);
  EXPECT_TRUE(std::holds_alternative<zvk_common::IoError>(outcome));
}

}  // namespace
}  // namespace vodozarezuv::update_hash
