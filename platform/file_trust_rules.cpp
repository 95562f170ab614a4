#include "platform/file_trust_rules.h"

namespace tovra::platform::trust_rules {

namespace {

constexpr std::uint32_t kFileRights = kWriteData | kAppendData | kDelete | kWriteDac | kWriteOwner | kGenericWrite |
                                      kGenericAll;
// Adding to a folder further up is harmless (the root of a drive lets every
// user make folders); renaming or deleting what it holds is not.
constexpr std::uint32_t kFolderAboveRights = kDeleteChild | kDelete | kWriteDac | kWriteOwner | kGenericAll;
// Beside the program nothing may be added either: a library it loads from
// its own folder.
constexpr std::uint32_t kHoldingFolderRights = kFolderAboveRights | kWriteData | kAppendData | kGenericWrite;

std::uint32_t rights_that_matter(Place place) {
  switch (place) {
    case Place::file: return kFileRights;
    case Place::holding_folder: return kHoldingFolderRights;
    case Place::folder_above: break;
  }
  return kFolderAboveRights;
}

}  // namespace

bool closed_to_others(Principal owner, bool has_dacl, std::span<const Grant> grants, Place place, bool elevated) {
  const auto trusted = [elevated](Principal who) {
    return who == Principal::system || (who == Principal::user && !elevated);
  };
  // No access list at all grants everything to everyone.
  if (!trusted(owner) || !has_dacl) return false;
  const std::uint32_t matter = rights_that_matter(place);
  for (const Grant& grant : grants) {
    if ((grant.rights & matter) != 0 && !trusted(grant.to)) return false;
  }
  return true;
}

}  // namespace tovra::platform::trust_rules
