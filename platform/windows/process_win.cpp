// Each child is created suspended, put into a job object of its own whose
// only limit is kill-on-job-close, and only then resumed, so that nothing it
// starts can escape the job. Closing the job's last handle (the ChildProcess
// going away, or this program ending in any way) ends the whole tree.

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/path_text.h"
#include "platform/command_line.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

using win::Handle;

namespace {

std::unexpected<Error> fail_last_error() { return fail(os_error_text(static_cast<int>(::GetLastError()))); }

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

// ---- pipes ------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

void PipeReader::close() {
  if (native_ != -1) ::CloseHandle(as_handle(native_));
  native_ = -1;
}

Result<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (::ReadFile(as_handle(native_), buffer.data(), want, &got, nullptr)) return static_cast<std::size_t>(got);
  const DWORD code = ::GetLastError();
  if (code == ERROR_BROKEN_PIPE) return std::size_t{0};  // every writer has closed
  return fail(os_error_text(static_cast<int>(code)));
}

// ---- the child ----------------------------------------------------------------

struct ChildProcess::Impl {
  Handle process;
  Handle job;  // absent when no job could be made: the tree kill is the root only
  DWORD pid = 0;
  std::mutex m;
  bool released = false;
  PipeReader out;
  PipeReader err;

  Result<std::optional<ExitStatus>> wait(DWORD ms) {
    HANDLE h;
    {
      std::lock_guard lk(m);
      h = process.get();
    }
    const DWORD r = ::WaitForSingleObject(h, ms);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
    if (r != WAIT_OBJECT_0) return fail_last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(h, &code)) return fail_last_error();
    return std::optional<ExitStatus>(ExitStatus{code, false});
  }

  void kill_tree() {
    std::lock_guard lk(m);
    if (released) return;
    if (job.valid()) {
      ::TerminateJobObject(job.get(), 1);
    } else {
      ::TerminateProcess(process.get(), 1);
    }
    ::WaitForSingleObject(process.get(), 5000);
    job.reset();
    released = true;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->kill_tree();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (impl_) impl_->kill_tree();
}

std::int64_t ChildProcess::pid() const { return impl_->pid; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return impl_->wait(0); }

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto ms = std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1);
  return impl_->wait(static_cast<DWORD>(ms));
}

// A console-less child cannot be sent a console control event, and a
// windowless one has no window to close; the job ends the tree.
bool ChildProcess::ask_to_end() { return false; }

void ChildProcess::terminate() {
  std::lock_guard lk(impl_->m);
  if (!impl_->released) ::TerminateProcess(impl_->process.get(), 1);
}

void ChildProcess::kill_tree() { impl_->kill_tree(); }

PipeReader ChildProcess::take_stdout() { return std::move(impl_->out); }
PipeReader ChildProcess::take_stderr() { return std::move(impl_->err); }

// ---- starting -------------------------------------------------------------------

namespace {

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Result<Handle> open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa = inheritable();
  Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return fail_last_error();
  return h;
}

// An inheritable copy of one of our standard handles, or the null device
// when we have none (a windowed program).
Result<Handle> inherit_std(DWORD which, DWORD null_access) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return open_null(null_access);
}

Result<Handle> open_output(const OutputTarget& target, DWORD which, Handle& parent_end) {
  switch (target.kind) {
    case OutputTarget::Kind::inherit:
      return inherit_std(which, GENERIC_WRITE);
    case OutputTarget::Kind::discard:
      return open_null(GENERIC_WRITE);
    case OutputTarget::Kind::append_file: {
      SECURITY_ATTRIBUTES sa = inheritable();
      Handle h(::CreateFileW(target.file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h.valid()) return fail_last_error();
      return h;
    }
    case OutputTarget::Kind::pipe: {
      HANDLE read = nullptr, write = nullptr;
      if (!::CreatePipe(&read, &write, nullptr, 64 * 1024)) return fail_last_error();
      parent_end = Handle(read);
      Handle child_end(write);
      if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return fail_last_error();
      return child_end;
    }
  }
  return fail("unknown output target");
}

// The path of the file behind `file`, as the system resolved it (links and
// junctions followed), without the \\?\ prefix where a drive path remains.
Result<std::wstring> final_path(HANDLE file) {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buffer.size()) return fail_last_error();
  buffer.resize(n);
  if (buffer.starts_with(L"\\\\?\\") && buffer.size() > 6 && buffer[5] == L':') buffer.erase(0, 4);
  return buffer;
}

// This process's environment block with `set` in place of variables of the
// same names (compared without regard to case, as Windows does), sorted as
// the system keeps a block, ended by an empty entry.
Result<std::wstring> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : set) {
    auto wide_name = win::to_wide(name);
    auto wide_value = win::to_wide(value);
    if (!wide_name || !wide_value) return fail(os_error_text(ERROR_INVALID_PARAMETER));
    names.push_back(*wide_name);
    entries.push_back(*wide_name + L"=" + *wide_value);
  }
  const auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // Entries such as "=C:=C:\" name a drive's folder: their name begins
      // after the first character.
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const std::wstring& n : names) replaced = replaced || same_name(name, n);
      if (!replaced) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

Result<std::wstring> command_line_of(const ProcessCommand& command) {
  TOVRA_ASSIGN(const std::string program, text::path_text(command.program));
  auto wide = win::to_wide(build_command_line(program, command.args));
  if (!wide) return fail(os_error_text(ERROR_INVALID_PARAMETER));
  return std::move(*wide);
}

// The child's three standard handles, and our ends of its output pipes.
struct ChildHandles {
  Handle in, out, err;
  Handle out_read, err_read;
};

Result<ChildHandles> open_child_handles(const ProcessCommand& command) {
  ChildHandles h;
  if (command.inherit_stdin) {
    TOVRA_ASSIGN(h.in, inherit_std(STD_INPUT_HANDLE, GENERIC_READ));
  } else {
    TOVRA_ASSIGN(h.in, open_null(GENERIC_READ));
  }
  TOVRA_ASSIGN(h.out, open_output(command.out, STD_OUTPUT_HANDLE, h.out_read));
  TOVRA_ASSIGN(h.err, open_output(command.err, STD_ERROR_HANDLE, h.err_read));
  return h;
}

// The attribute list that names the only handles a child inherits,
// whatever else is inheritable here.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Status make(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return fail_last_error();
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail_last_error();
    }
    return ok();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

// A job that ends the child's whole tree when its handle closes. Without
// one (one cannot be made, or the system refuses the nesting) the child
// still runs; its tree kill then reaches the root only.
Handle kill_on_close_job(HANDLE process) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !::AssignProcessToJobObject(job.get(), process)) {
    job.reset();
  }
  return job;
}

Result<ChildProcess> start(const ProcessCommand& command, const ExecutableFile* verified) {
  // The system's texts of a failed start, each inside the frame of its step.
  const std::string shown = text::shown_path(command.program);
  const auto not_started = [&](const Error& error) { return fail(msg::program_not_started(shown, error.message)); };
  std::wstring application = command.program.wstring();
  if (verified != nullptr) {
    Result<std::wstring> resolved = final_path(as_handle(verified->native()));
    if (!resolved) return not_started(resolved.error());
    application = std::move(*resolved);
  }
  TOVRA_ASSIGN(std::wstring line, command_line_of(command));
  const std::wstring working_dir = command.working_dir ? command.working_dir->wstring() : std::wstring();
  Result<ChildHandles> opened = open_child_handles(command);
  if (!opened) return fail(msg::program_streams_not_opened(shown, opened.error().message));
  ChildHandles h = std::move(*opened);

  std::vector<HANDLE> inherited{h.in.get(), h.out.get()};
  if (h.err.get() != h.out.get()) inherited.push_back(h.err.get());
  InheritedHandleList attributes;
  if (Status made = attributes.make(std::move(inherited)); !made) {
    return fail(msg::program_process_not_made(shown, made.error().message));
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = h.in.get();
  info.StartupInfo.hStdOutput = h.out.get();
  info.StartupInfo.hStdError = h.err.get();
  info.lpAttributeList = attributes.list();
  PROCESS_INFORMATION pi{};
  std::wstring environment_block;
  if (!command.environment.empty()) {
    TOVRA_ASSIGN(environment_block, child_environment(command.environment));
  }
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment_block.empty() ? nullptr : environment_block.data(),
                        command.working_dir ? working_dir.c_str() : nullptr, &info.StartupInfo, &pi)) {
    return not_started(fail_last_error().error());
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  Handle job = kill_on_close_job(process.get());
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto error = not_started(fail_last_error().error());
    ::TerminateProcess(process.get(), 1);
    return error;
  }

  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->pid = pi.dwProcessId;
  impl->out = PipeReader(reinterpret_cast<std::intptr_t>(h.out_read.valid() ? h.out_read.release() : INVALID_HANDLE_VALUE));
  impl->err = PipeReader(reinterpret_cast<std::intptr_t>(h.err_read.valid() ? h.err_read.release() : INVALID_HANDLE_VALUE));
  return ChildProcess(std::move(impl));
}

}  // namespace

Result<ChildProcess> start_process(const ProcessCommand& command) { return start(command, nullptr); }

Result<ChildProcess> start_process(const ProcessCommand& command, const ExecutableFile& verified) {
  return start(command, &verified);
}

}  // namespace tovra::platform
