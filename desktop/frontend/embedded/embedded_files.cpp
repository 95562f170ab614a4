#include "desktop/frontend/embedded/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace tovra::frontend {

const EmbeddedFile* EmbeddedTable::find(std::string_view key) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), key,
                                   [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  return it != files_.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> EmbeddedTable::lookup(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (!file) return std::nullopt;
  return brotli_decompress(file->data, file->plain_size);
}

std::vector<std::string_view> EmbeddedTable::inline_hashes(std::string_view page) const {
  for (const PageScriptHashes& p : page_hashes_) {
    if (p.page == page) return p.inline_hashes;
  }
  return {};
}

std::optional<std::string> brotli_decompress(std::string_view data, std::size_t plain_size) {
  std::string out(plain_size, '\0');
  std::size_t size = out.size();
  // The stored size is exact: a stream that needs more room is damaged.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) return std::nullopt;
  return out;
}

}  // namespace tovra::frontend
