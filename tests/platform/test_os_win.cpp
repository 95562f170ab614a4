// With the C runtime's spawn functions, which need no Windows headers.

#include <process.h>
#include <stdlib.h>

#include <cstdlib>

#include "platform/platform.h"
#include "tests/platform/test_os.h"

namespace tovra::test {
namespace {

// The runtime joins the arguments with spaces and does not quote them.
std::wstring quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

std::wstring widen(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring(); }

}  // namespace

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
  std::vector<std::wstring> argv_storage{quoted(program.wstring())};
  for (const auto& a : args) argv_storage.push_back(quoted(widen(a)));
  std::vector<const wchar_t*> argv;
  for (const auto& a : argv_storage) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  // The runtime fills _wenviron on the first wide lookup.
  (void)::_wgetenv(L"PATH");
  std::vector<std::wstring> env_storage;
  for (const auto& e : extra_env) env_storage.push_back(widen(e));
  for (wchar_t** e = _wenviron; e != nullptr && *e != nullptr; ++e) env_storage.emplace_back(*e);
  std::vector<const wchar_t*> envp;
  for (const auto& e : env_storage) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  const intptr_t code = ::_wspawnve(_P_WAIT, program.c_str(), argv.data(), envp.data());
  return code < 0 ? -1 : static_cast<int>(code);
}

std::filesystem::path sibling_program(const std::string& name) {
  return platform::current_executable_path().value_or("").parent_path() / (name + ".exe");
}

void remove_test_registry_key(std::string_view key_path) {
  // Through the shell to silence reg.exe's report.
  const std::string command = "reg delete \"HKCU\\" + std::string(key_path) + "\" /f >NUL 2>&1";
  std::system(command.c_str());
}

}  // namespace tovra::test
