#include <array>
#include <cstdint>
#include <system_error>

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::platform {

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes, FileAccess access,
                            const std::function<Status(const std::filesystem::path&)>& prepare) {
  // A name no one can have planted a link or a file at beforehand: the
  // create below refuses anything that stands there.
  std::array<std::uint8_t, 8> nonce{};
  TOVRA_TRY(random_bytes(nonce));
  const std::filesystem::path next =
      std::filesystem::path(path).concat(".next-" + text::hex_lower(std::string_view(
                                                        reinterpret_cast<const char*>(nonce.data()), nonce.size())));
  const auto discard = [&next] {
    std::error_code ec;
    std::filesystem::remove(next, ec);
  };
  if (auto written = write_new_file(next, bytes, access); !written) {
    // Only a file this call created is removed.
    if (written.error().step != NewFileFailure::Step::Create) discard();
    return fail(written.error().text);
  }
  if (prepare) {
    if (Status prepared = prepare(next); !prepared) {
      discard();
      return prepared;
    }
  }
  if (Status moved = replace_file_durable(next, path); !moved) {
    discard();
    return moved;
  }
  return ok();
}

}  // namespace tovra::platform
