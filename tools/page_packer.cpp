// Build-time tool: packs every file under a page folder into a C++ source file that holds the
// packaged page table (each file as one Brotli stream, keyed by "/" + its relative path) and the
// script hashes of its page modules.
//
//   kestrel_page_packer --root DIR --out FILE.cpp --function ns::name
//
// The generated file defines `const kestrel::platform::PageAssets& ns::name()`.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct PackedFile {
  std::string key;  // "/" + relative path, forward slashes
  std::vector<std::uint8_t> brotli;
  std::optional<std::string> script_hash;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "page packer: " << message << "\n";
  std::exit(1);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) die("cannot read " + path.string());
  return bytes;
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& plain,
                                          const std::string& key) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), plain.data(), &size, out.data())) {
    die("Brotli compression failed for " + key);
  }
  out.resize(size);
  return out;
}

// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string script_hash(const std::vector<std::uint8_t>& plain, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(plain.data(), plain.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    die("SHA-256 failed for " + key);
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

bool is_page_module(const std::string& key) {
  auto dot = key.rfind('.');
  if (dot == std::string::npos || key.find('/', dot) != std::string::npos) return false;
  std::string ext = key.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "js" || ext == "mjs";
}

// A C++ string literal holding `text` byte for byte: every byte outside a small safe set is written
// as a three-digit octal escape, so no path can end the literal or form a trigraph.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    bool safe = std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == ' ';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string byte_array(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(bytes[i]) << ',';
    if (i % 24 == 23) out << '\n';
  }
  return out.str();
}

std::vector<PackedFile> pack(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) die("the page folder " + root.string() + " does not exist");
  std::vector<PackedFile> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), root).generic_string();
    auto plain = read_file(it->path());
    PackedFile file{key, brotli_compress(plain, key), std::nullopt};
    if (is_page_module(key)) file.script_hash = script_hash(plain, key);
    files.push_back(std::move(file));
  }
  if (ec) die("cannot walk " + root.string() + ": " + ec.message());
  // Sorted by key bytes: the output does not depend on the order of the directory walk.
  std::sort(files.begin(), files.end(),
            [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });
  return files;
}

std::string generate(const std::vector<PackedFile>& files, const std::string& function) {
  auto split = function.rfind("::");
  std::string ns = split == std::string::npos ? "" : function.substr(0, split);
  std::string name = split == std::string::npos ? function : function.substr(split + 2);

  std::ostringstream out;
  out << "// Generated by kestrel_page_packer; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n"
      << "#include \"platform/shell/page_assets.h\"\n\n"
      << "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A zero-length array is not C++; an empty file still compresses to a one-byte stream.
    out << "// " << i << ": " << files[i].key.size() << "-byte key\n"
        << "const std::uint8_t file_" << i << "[] = {\n"
        << byte_array(files[i].brotli) << "};\n\n";
  }
  out << "const kestrel::platform::PageAsset files[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {std::string_view(" << cpp_literal(files[i].key) << ", " << files[i].key.size()
        << "), {file_" << i << ", sizeof file_" << i << "}},\n";
  }
  if (files.empty()) out << "    {std::string_view(), {}},\n";
  out << "};\n\n";

  // Hashes ascend by path: `files` is already in key order.
  std::vector<std::string> hashes;
  for (const auto& file : files) {
    if (file.script_hash) hashes.push_back(*file.script_hash);
  }
  out << "const std::string_view script_hashes[] = {\n";
  for (const auto& hash : hashes) out << "    " << cpp_literal(hash) << ",\n";
  if (hashes.empty()) out << "    std::string_view(),\n";
  out << "};\n\n}  // namespace\n\n";

  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "const kestrel::platform::PageAssets& " << name << "() {\n"
      << "  static const kestrel::platform::PageAssets assets{\n"
      << "      std::span<const kestrel::platform::PageAsset>(files, " << files.size() << "),\n"
      << "      std::span<const std::string_view>(script_hashes, " << hashes.size() << ")};\n"
      << "  return assets;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

// Written beside the target and renamed over it, so an interrupted build never leaves half a file.
void write_output(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) die("cannot write " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) die("cannot write " + path.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, output, function;
  if (argc % 2 == 0) die("every option needs a value");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--root") {
      root = argv[i + 1];
    } else if (flag == "--out") {
      output = argv[i + 1];
    } else if (flag == "--function") {
      function = argv[i + 1];
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  if (root.empty() || output.empty() || function.empty()) {
    die("usage: kestrel_page_packer --root DIR --out FILE.cpp --function ns::name");
  }
  write_output(output, generate(pack(root), function));
  return 0;
}
