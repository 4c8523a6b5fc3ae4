// Build-time tool: compresses the built interface with brotli into a C++ table of constant data.
//   embed_assets <built folder> <output .cpp>
// Keys are URL paths ("/index.html"). Slots are placed by asset_slot_hash with a seed searched here so that no
// two keys share a slot; the lookup still compares the key. Each script also gets its SHA-256 digest in the
// form "'sha256-<base64>'".
#include "shell/asset_table.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t SEED_TRIES = 100000;

struct File {
  std::string key;
  std::string compressed;
  std::size_t raw_size = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& raw) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t n = (static_cast<std::uint32_t>(data[i]) << 16) |
                            (i + 1 < size ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                            (i + 2 < size ? static_cast<std::uint32_t>(data[i + 2]) : 0);
    out.push_back(A[(n >> 18) & 63]);
    out.push_back(A[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? A[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? A[n & 63] : '=');
  }
  return out;
}

std::string sha256_digest_source(const std::string& raw) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr)) throw std::runtime_error("sha256 failed");
  return "'sha256-" + base64(md, len) + "'";
}

// A C++ string literal body: printable ASCII stays, everything else becomes a three-digit octal escape.
void write_literal(std::ostream& out, std::string_view bytes) {
  std::size_t column = 0;
  out << '"';
  for (unsigned char c : bytes) {
    if (column > 110) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      column += 4;
    }
  }
  out << '"';
}

bool place(const std::vector<File>& files, std::size_t slots, std::uint32_t seed, std::vector<int>& table) {
  table.assign(slots, -1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t at = vornale::asset_slot_hash(seed, files[i].key) & (slots - 1);
    if (table[at] != -1) return false;
    table[at] = static_cast<int>(i);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <built folder> <output .cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  try {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    if (std::none_of(paths.begin(), paths.end(), [&](const fs::path& p) { return p == root / "index.html"; })) {
      std::cerr << "embed_assets: " << root << " has no index.html\n";
      return 1;
    }

    std::vector<File> files;
    std::vector<std::string> digests;
    std::size_t raw_total = 0, packed_total = 0;
    for (const fs::path& p : paths) {
      const std::string raw = read_file(p);
      File f;
      f.key = "/" + fs::relative(p, root).generic_string();
      f.compressed = brotli(raw);
      f.raw_size = raw.size();
      raw_total += raw.size();
      packed_total += f.compressed.size();
      const std::string ext = p.extension().string();
      if (ext == ".js" || ext == ".mjs") digests.push_back(sha256_digest_source(raw));
      files.push_back(std::move(f));
    }

    std::size_t slots = 8;
    while (slots < files.size() * 2) slots *= 2;
    std::vector<int> table;
    std::uint32_t seed = 0;
    for (;;) {
      bool found = false;
      for (seed = 0; seed < SEED_TRIES; ++seed) {
        if (place(files, slots, seed, table)) {
          found = true;
          break;
        }
      }
      if (found) break;
      slots *= 2;
    }

    std::ofstream out(argv[2], std::ios::binary);
    out << "// Generated by embed_assets from the built interface: do not edit.\n"
        << "#include \"shell/asset_table.hpp\"\n\n#include <array>\n\nnamespace vornale {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "// " << files[i].key << " (" << files[i].raw_size << " bytes)\n";
      out << "constexpr char DATA_" << i << "[] =\n    ";
      write_literal(out, files[i].compressed);
      out << ";\n";
    }
    out << "\nconstexpr std::array<AssetEntry, " << slots << "> SLOTS = {{\n";
    for (int index : table) {
      if (index < 0) {
        out << "    {},\n";
      } else {
        const File& f = files[static_cast<std::size_t>(index)];
        out << "    {";
        write_literal(out, f.key);
        out << ", std::string_view(DATA_" << index << ", " << f.compressed.size() << "), " << f.raw_size << "},\n";
      }
    }
    out << "}};\n\nconstexpr std::array<std::string_view, " << digests.size() << "> SCRIPT_DIGESTS = {{\n";
    for (const auto& d : digests) {
      out << "    ";
      write_literal(out, d);
      out << ",\n";
    }
    out << "}};\n\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n"
        << "  static const AssetTable table{SLOTS, " << seed << "u, SCRIPT_DIGESTS, {}};\n"
        << "  return table;\n}\n\n}  // namespace vornale\n";
    if (!out) {
      std::cerr << "embed_assets: cannot write " << argv[2] << "\n";
      return 1;
    }
    std::cout << "embed_assets: " << files.size() << " files, " << raw_total << " -> " << packed_total
              << " bytes, " << digests.size() << " script digests, " << slots << " slots, seed " << seed << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
