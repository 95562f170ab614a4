#pragma once
// The rule by which a Windows access list makes a program's place trusted,
// apart from the calls that read the list (windows/file_trust_win.cpp), so
// that it is tested on every system: who owns the object, and which rights
// its allowing entries give to whom.

#include <cstdint>
#include <span>

namespace tovra::platform::trust_rules {

// Access rights of a Windows access entry, by their values.
inline constexpr std::uint32_t kWriteData = 0x0002;     // on a folder: add a file
inline constexpr std::uint32_t kAppendData = 0x0004;    // on a folder: add a folder
inline constexpr std::uint32_t kDeleteChild = 0x0040;   // a folder's entries deleted or renamed
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;

// SYSTEM, Administrators and TrustedInstaller; the process's own user; any
// other (a group of users, Everyone, another account).
enum class Principal { system, user, other };

// What the object is on the way to the program.
enum class Place {
  file,            // its bytes: nobody else may write them
  holding_folder,  // the folder that holds it: nothing may be renamed, deleted or added there
  folder_above,    // any folder further up: nothing may be renamed or deleted there
};

// One allowing entry that applies to the object itself (not one that is
// only inherited by what it holds).
struct Grant {
  Principal to = Principal::other;
  std::uint32_t rights = 0;
};

// Whether no one but the trusted principals can change the object in its
// place: its owner (who may always rewrite its access list) is trusted, it
// has an access list at all, and no entry gives someone else one of the
// rights that matter there. The user is trusted unless the process is
// elevated: an elevated program shares its user with the plain processes of
// that user.
bool closed_to_others(Principal owner, bool has_dacl, std::span<const Grant> grants, Place place, bool elevated);

}  // namespace tovra::platform::trust_rules
