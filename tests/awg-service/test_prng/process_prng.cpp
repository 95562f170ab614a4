// A stand-in, for the Wine tests only, of the system library that holds
// ProcessPrng (Windows 10 and later): the Go runtime inside the real engine
// library draws its random bytes from it and ends the process at load time
// where it is missing, as in Wine 8. The bytes come from the system's
// generator (BCryptGenRandom), as the real one's do. It goes into the system
// folder of the Wine prefix that scripts/build-windows.sh makes for the
// test run, never beside the program.

#include <windows.h>

#include <bcrypt.h>

#include <climits>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG part = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, data, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += part;
    size -= part;
  }
  return TRUE;
}
