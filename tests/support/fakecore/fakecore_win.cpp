// The C runtime (its wide entry point, spawn and low-level I/O) and Winsock.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>
#include <process.h>

#include "common/text/utf16.h"
#include "platform/platform.h"
#include "tests/support/fakecore/fakecore.h"

namespace tovra::fakecore {
namespace {

// Partial writes continue from done; an error or a zero count drops the rest silently. The streams
// must already be in binary mode, or the runtime would write "\n" as "\r\n".
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The runtime joins spawn arguments with blanks and quotes nothing; these
// arguments are plain words.
std::wstring quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

}  // namespace

void write_out(const std::string& bytes) { write_all(1, bytes); }
void write_err(const std::string& bytes) { write_all(2, bytes); }

std::int64_t spawn_detached(const std::vector<std::string>& args) {
  const std::wstring self = platform::current_executable_path().value_or("").wstring();
  // Element 0 is the program name the child sees, quoted because its path may hold blanks;
  // _wspawnv gets the bare path in self to find the file.
  std::vector<std::wstring> storage{quoted(self)};
  for (const auto& a : args) {
    // An argument that fails to convert becomes an empty one, so the others keep their positions.
    // wchar_t has 16 bits here, so the UTF-16 units copy over one by one.
    const std::u16string wide = text::utf8_to_utf16(a).value_or(u"");
    storage.push_back(quoted(std::wstring(wide.begin(), wide.end())));
  }
  std::vector<const wchar_t*> argv;
  // Pointers are taken only once storage is full: a later push_back could move the strings and
  // leave them dangling.
  for (const auto& a : storage) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const intptr_t handle = ::_wspawnv(_P_NOWAIT, self.c_str(), argv.data());
  // A process handle, not an id: only whether it started matters here.
  return handle == -1 ? -1 : static_cast<std::int64_t>(handle);
}

std::string list_descriptors() { return ""; }
std::string parent_death_signal() { return ""; }

// Starts Winsock before the first socket call; the other socket functions rely on this, since they
// work on sockets that come from here.
std::intptr_t listen_loopback(std::uint16_t port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<std::intptr_t>(s);
}

std::intptr_t accept_one(std::intptr_t listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

// A stream may deliver 10 bytes as 4 and 6, so reading goes on until have reaches n. On false,
// buffer may already hold some bytes; n of 0 returns true without reading.
bool read_exact(std::intptr_t conn, char* buffer, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const int got = ::recv(static_cast<SOCKET>(conn), buffer + have, static_cast<int>(n - have), 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

void send_all(std::intptr_t conn, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = ::send(static_cast<SOCKET>(conn), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void close_socket(std::intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace tovra::fakecore

// The wide entry point receives UTF-16, so arguments outside the ANSI code page survive; run gets
// them as UTF-8, without the program name.
int wmain(int argc, wchar_t** argv) {
  // Binary streams: the bytes written are the bytes the parent reads.
  ::_setmode(1, 0x8000 /* _O_BINARY */);
  ::_setmode(2, 0x8000);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    args.push_back(tovra::text::utf16_to_utf8(std::u16string(arg.begin(), arg.end())));
  }
  return tovra::fakecore::run(args);
}
