// The packer's output: the table built from web/ and from a fixture folder with awkward names
// gives back every file byte for byte, with the script hashes of its modules, by exact key only.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/page_assets.h"

namespace kestrel::testing {
// The suite below takes this function's address next to packaged_page's, so both must keep the
// same signature to fit PackedFolder::table.
const platform::PageAssets& fixture_page();
}

namespace {

namespace fs = std::filesystem;
using kestrel::platform::content_type_for;
using kestrel::platform::PageAsset;
using kestrel::platform::PageAssets;
using kestrel::platform::read_page_asset;

// Binary mode keeps line endings as they are. For an empty file the insertion sets the fail bit on
// `out`, but str() still gives the empty string, which is the right content.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every regular file under `root`, keyed as the page sees it.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // With the root /src/web, the file /src/web/js/app.js gets the key "/js/app.js";
      // generic_string keeps the separators as forward slashes.
      files["/" + fs::relative(entry.path(), root).generic_string()] = file_bytes(entry.path());
    }
  }
  return files;
}

// Works out the hash with OpenSSL straight from the file, apart from the packer, in the quoted
// form that a Content-Security-Policy source list uses.
std::string expected_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock writes a zero byte after them,
  // so the buffer must be longer than the text. The resize to the returned length drops the rest.
  std::string base64(64, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// Lower-casing a copy makes "/Mixed/Case.JS" a module as well. This rule has to agree with the
// packer's, or the two hash lists differ in length.
bool is_module(const std::string& key) {
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower.ends_with(".js") || lower.ends_with(".mjs");
}

// Pairs a packed table with the folder it was built from. The table is held as a function and
// fetched inside each test, not while the parameter list is being built.
struct PackedFolder {
  const char* name;
  const PageAssets& (*table)();
  fs::path root;
  // GoogleTest finds this by argument lookup and prints the folder's name; otherwise it would dump
  // the raw bytes of the struct.
  friend void PrintTo(const PackedFolder& folder, std::ostream* out) { *out << folder.name; }
};

// Where two byte strings first differ, instead of both whole files.
std::string first_difference(const std::string& served, const std::string& file) {
  if (served == file) return "";
  // The four-iterator form stops at the end of the shorter string, so a served file that is cut
  // off is reported at its own length: "abc" against "abcd" differs at byte 3.
  auto at = std::mismatch(served.begin(), served.end(), file.begin(), file.end());
  return "served " + std::to_string(served.size()) + " bytes, the file has " +
         std::to_string(file.size()) + "; first difference at byte " +
         std::to_string(at.first - served.begin()) +
         " (rebuild if the page folder changed since the last build)";
}

class PackedFolderTest : public ::testing::TestWithParam<PackedFolder> {};

// Checks both directions: the first loop finds files that are missing or changed, the second finds
// packed keys with no file behind them. The count also catches a key packed twice, which neither
// loop would notice.
TEST_P(PackedFolderTest, EveryFileRoundTripsByteForByteAndNothingElseIsPacked) {
  const auto& assets = GetParam().table();
  auto files = folder_files(GetParam().root);
  // An empty folder would let the loop over its files pass without checking anything.
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(assets.files.size(), files.size());
  for (const auto& [key, bytes] : files) {
    auto served = read_page_asset(assets, key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(first_difference(*served, bytes), "") << key;
  }
  for (const auto& asset : assets.files) {
    EXPECT_TRUE(files.count(std::string(asset.key)))
        << "packed but not in the folder: " << asset.key;
  }
}

// Compares the lists as sequences, so order counts. Keys sort by byte value, which puts upper case
// before lower case: "/Mixed/Case.JS" comes ahead of a key such as "/js/app.js".
TEST_P(PackedFolderTest, ScriptHashesCoverEveryModuleAscendingByPath) {
  const auto& assets = GetParam().table();
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : folder_files(GetParam().root)) {  // std::map: ascending keys
    if (is_module(key)) expected.push_back(expected_hash(bytes));
  }
  std::vector<std::string> packed(assets.script_hashes.begin(), assets.script_hashes.end());
  EXPECT_EQ(packed, expected);
  // 53 is 8 characters for the opening quote and "sha256-", 44 for the base64 digest and 1 for the
  // closing quote.
  for (const auto& hash : packed) EXPECT_EQ(hash.size(), 53u) << hash;
}

// The folders are read from the source tree when the test runs, while the tables were fixed at
// build time. The last argument names each instance after its folder, so the names must be unique
// and hold only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Folders, PackedFolderTest,
                         ::testing::Values(PackedFolder{"web", &kestrel::platform::packaged_page,
                                                        fs::path(KESTREL_SOURCE_DIR) / "web"},
                                           PackedFolder{"fixture", &kestrel::testing::fixture_page,
                                                        fs::path(KESTREL_SOURCE_DIR) /
                                                            "tests/shell/page_fixture"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackedFixture, AnEmptyModuleHasTheDigestOfNoBytes) {
  const auto& hashes = kestrel::testing::fixture_page().script_hashes;
  // SHA-256 of zero bytes, a fixed published value, independent of the code under test.
  EXPECT_NE(std::find(hashes.begin(), hashes.end(),
                      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            hashes.end());
}

// Keys are whole decoded paths with a leading slash, and nothing is normalised: no dot segments,
// doubled slashes or trimmed spaces. The "%20" spelling is missing here because decoding is the
// job of answer_page_request, before the lookup.
TEST(PackedFixture, LookupIsExactAndCaseSensitive) {
  const auto& assets = kestrel::testing::fixture_page();
  EXPECT_EQ(read_page_asset(assets, "/index.html"), "<!DOCTYPE html>\n<title>lower</title>\n");
  EXPECT_EQ(read_page_asset(assets, "/Index.html"), "<!DOCTYPE html>\n<title>Upper</title>\n");
  // An empty file is found and has empty content, which callers must keep apart from an empty
  // optional.
  EXPECT_EQ(read_page_asset(assets, "/empty.txt"), "");
  EXPECT_TRUE(read_page_asset(assets, "/名前 with space.css").has_value());
  for (const char* missing :
       {"/INDEX.HTML", "/index.htm", "/index", "index.html", "", "/", "/index.html/",
        "/index.html ", " /index.html", "/mixed/case.JS", "/Mixed/Case.js", "/nested/deeper",
        "/nested//empty.js", "/./index.html", "/名前%20with%20space.css"}) {
    EXPECT_FALSE(read_page_asset(assets, missing).has_value()) << "'" << missing << "'";
  }
}

TEST(PageAssetReading, DamagedBrotliDataIsNoAsset) {
  // An empty file's stream as the brotli tool writes it; then that stream with junk after its end,
  // bytes that are no stream, and the start of a longer stream cut short.
  static const std::uint8_t empty_stream[] = {0x3f};
  // The first byte alone is a complete stream, so the decoder has to check that all input was used
  // and not just that the stream ended.
  static const std::uint8_t junk_after[] = {0x3f, 0x00};
  static const std::uint8_t not_brotli[] = {0xff, 0xff, 0xff, 0xff};
  static const std::uint8_t cut_short[] = {0x1f, 0x10, 0x00, 0xf8, 0x8d, 0x94};
  static const PageAsset files[] = {{"/empty", empty_stream},
                                    {"/junk", junk_after},
                                    {"/garbage", not_brotli},
                                    {"/cut", cut_short}};
  PageAssets assets{files, {}};
  EXPECT_EQ(read_page_asset(assets, "/empty"), "");
  EXPECT_FALSE(read_page_asset(assets, "/junk").has_value());
  EXPECT_FALSE(read_page_asset(assets, "/garbage").has_value());
  EXPECT_FALSE(read_page_asset(assets, "/cut").has_value());
}

// Only the part after the last dot of the last path segment counts, in any case: "/archive.tar.gz"
// is judged by "gz", and the dot in "/dir.js/file" belongs to a folder. Whatever is not recognised
// falls back to application/octet-stream.
TEST(PageAssetReading, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/styles/app.css", "text/css; charset=utf-8"},
      {"/js/app.js", "text/javascript"},
      {"/js/runtime/event-bus.mjs", "text/javascript"},
      {"/Mixed/Case.JS", "text/javascript"},
      {"/data/languages.json", "application/json"},
      {"/icons/32x32.png", "image/png"},
      {"/icons/icon.ico", "image/vnd.microsoft.icon"},
      {"/icons/icon.icns", "image/icns"},
      {"/icons/logo.svg", "image/svg+xml"},
      {"/no_extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

}  // namespace
