// With the C runtime only: its wide entry point, spawn and low-level I/O.

#include <io.h>
#include <process.h>

#include "common/text/utf16.h"
#include "platform/platform.h"
#include "tests/support/fakecore/fakecore.h"

namespace tovra::fakecore {
namespace {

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
  std::vector<std::wstring> storage{quoted(self)};
  for (const auto& a : args) {
    const std::u16string wide = text::utf8_to_utf16(a).value_or(u"");
    storage.push_back(quoted(std::wstring(wide.begin(), wide.end())));
  }
  std::vector<const wchar_t*> argv;
  for (const auto& a : storage) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const intptr_t handle = ::_wspawnv(_P_NOWAIT, self.c_str(), argv.data());
  // A process handle, not an id: only whether it started matters here.
  return handle == -1 ? -1 : static_cast<std::int64_t>(handle);
}

std::string list_descriptors() { return ""; }

}  // namespace tovra::fakecore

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
