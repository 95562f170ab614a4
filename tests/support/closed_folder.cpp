#include "tests/support/closed_folder.h"

#include <system_error>

namespace tovra::test {

std::filesystem::path copy_into_closed_folder(const std::filesystem::path& program,
                                              const std::filesystem::path& folder, std::string& error) {
  error = make_closed_folder(folder);
  if (!error.empty()) return {};
  const std::filesystem::path copy = folder / program.filename();
  std::error_code ec;
  if (!std::filesystem::copy_file(program, copy, ec)) {
    error = "cannot copy " + program.string() + " to " + copy.string() + ": " + ec.message();
    return {};
  }
  return copy;
}

}  // namespace tovra::test
