#pragma once
// The interface files compiled into the program: each built file brotli-
// compressed under its path key ("/index.html", "/flags/ru.svg"), with the
// script-hash sources that the page's security policy lists. The table is
// generated at build time from the front end's build output.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::frontend {

struct EmbeddedFile {
  std::string_view key;       // absolute, forward slashes, case-sensitive
  std::string_view data;      // brotli
  std::size_t plain_size = 0;
};

struct PageScriptHashes {
  std::string_view page;                     // "/index.html"
  std::vector<std::string_view> inline_hashes;  // the page's inline scripts
};

class EmbeddedTable {
 public:
  // `files` sorted by key.
  EmbeddedTable(std::span<const EmbeddedFile> files, std::vector<std::string_view> script_hashes,
                std::vector<PageScriptHashes> page_hashes)
      : files_(files), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

  std::span<const EmbeddedFile> files() const { return files_; }
  const EmbeddedFile* find(std::string_view key) const;
  // The plain bytes of a file, decompressed anew; absent for a key that is
  // not in the table (or data that does not decompress).
  std::optional<std::string> lookup(std::string_view key) const;

  // 'sha256-BASE64' of each script file, for every page.
  const std::vector<std::string_view>& script_hashes() const { return script_hashes_; }
  // The inline-script hashes of one page (none for a page not listed).
  std::vector<std::string_view> inline_hashes(std::string_view page) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::vector<std::string_view> script_hashes_;
  std::vector<PageScriptHashes> page_hashes_;
};

// The table built into this program.
const EmbeddedTable& interface_files();

// Brotli decompression of one stored entry.
std::optional<std::string> brotli_decompress(std::string_view data, std::size_t plain_size);

}  // namespace tovra::frontend
