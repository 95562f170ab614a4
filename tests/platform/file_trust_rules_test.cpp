// The rule a Windows access list is judged by when a program is taken from
// a place (platform/file_trust_rules.h), as a table of owners and grants.

#include <gtest/gtest.h>

#include <vector>

#include "platform/file_trust_rules.h"

namespace tovra::platform::trust_rules {
namespace {

constexpr std::uint32_t kFullControl = 0x001f01ff;
constexpr std::uint32_t kReadAndExecute = 0x001200a9;

TEST(FileTrustRules, OwnerAndGrantsDecideByPlaceAndElevation) {
  const Grant system_full{Principal::system, kFullControl};
  const Grant user_full{Principal::user, kFullControl};
  const Grant everyone_reads{Principal::other, kReadAndExecute};
  struct Case {
    const char* name;
    Principal owner;
    bool has_dacl;
    std::vector<Grant> grants;
    Place place;
    bool plain;     // the answer for a process that is not elevated
    bool elevated;  // the answer for an elevated one
  } cases[] = {
      {"Program Files: the system's, others read", Principal::system, true, {system_full, everyone_reads},
       Place::file, true, true},
      {"the user's own file", Principal::user, true, {system_full, user_full, everyone_reads}, Place::file, true,
       false},
      {"the system's file that the user may write", Principal::system, true, {system_full, user_full}, Place::file,
       true, false},
      {"a file others may write", Principal::system, true, {system_full, {Principal::other, kWriteData}},
       Place::file, false, false},
      {"a file whose access list others may rewrite", Principal::system, true,
       {system_full, {Principal::other, kWriteDac}}, Place::file, false, false},
      {"another account's file", Principal::other, true, {system_full}, Place::file, false, false},
      {"no access list at all", Principal::system, false, {}, Place::file, false, false},
      {"the drive's root, where users may add folders", Principal::system, true,
       {system_full, everyone_reads, {Principal::other, kAppendData | kWriteData}}, Place::folder_above, true,
       true},
      {"a folder beside the program, where users may add files", Principal::system, true,
       {system_full, {Principal::other, kWriteData}}, Place::holding_folder, false, false},
      {"a folder above whose entries users may delete", Principal::system, true,
       {system_full, {Principal::other, kDeleteChild}}, Place::folder_above, false, false},
      {"a folder above that users may rename", Principal::system, true, {system_full, {Principal::other, kDelete}},
       Place::folder_above, false, false},
      {"a folder above that users may write generically", Principal::system, true,
       {system_full, {Principal::other, kGenericWrite}}, Place::folder_above, true, true},
      {"the same beside the program", Principal::system, true, {system_full, {Principal::other, kGenericWrite}},
       Place::holding_folder, false, false},
      {"a folder of the user's profile", Principal::user, true, {system_full, user_full}, Place::folder_above, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closed_to_others(c.owner, c.has_dacl, c.grants, c.place, false), c.plain);
    EXPECT_EQ(closed_to_others(c.owner, c.has_dacl, c.grants, c.place, true), c.elevated);
  }
}

}  // namespace
}  // namespace tovra::platform::trust_rules
