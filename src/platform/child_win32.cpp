// Child processes on Windows: CreateProcessW with no console window into a job object that
// kills what is left of the tree when it closes, overlapped named pipes read through Asio, and
// the process handle awaited for the exit.
//
// Creation flags beyond CREATE_NO_WINDOW change nothing the child sees: CREATE_SUSPENDED holds
// its first instruction until it is in the job (so no grandchild starts outside it),
// CREATE_UNICODE_ENVIRONMENT says how the block is encoded, and EXTENDED_STARTUPINFO_PRESENT
// carries the list of the only handles it may inherit (without it, a child started at the same
// time on another thread would inherit this one's pipe ends and hold them open).
#include <atomic>
#include <set>

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/app_container.hpp"
#include "platform/child.hpp"
#include "platform/command_line.hpp"
#include "platform/confine_win32.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {

namespace asio = boost::asio;
using base::Result;

namespace {

using win32::Handle;
using win32::last_error;
using win32::widen;

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program as the child's own PATH and PATHEXT find it, as a shell would: a name with an
// extension is tried as it is, one without gets each of PATHEXT's.
std::wstring resolve_program(const SpawnSpec& command) {
  const std::wstring program = widen(command.program);
  if (command.program.find_first_of("\\/:") != std::string::npos) return program;
  const std::string ext_var = windows_env_value(command.env, "PATHEXT");
  std::vector<std::wstring> extensions;
  const bool has_ext = command.program.find('.') != std::string::npos;
  if (has_ext) extensions.emplace_back();
  std::string exts = ext_var.empty() ? ".COM;.EXE;.BAT;.CMD" : ext_var;
  for (std::size_t start = 0; !has_ext && start <= exts.size();) {
    const std::size_t end = std::min(exts.find(';', start), exts.size());
    if (end > start) extensions.push_back(widen(exts.substr(start, end - start)));
    start = end + 1;
  }
  const std::string path = windows_env_value(command.env, "PATH");
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(';', start), path.size());
    if (end > start) {
      std::wstring dir = widen(path.substr(start, end - start));
      if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
      for (const std::wstring& ext : extensions) {
        if (is_file(dir + program + ext)) return dir + program + ext;
      }
    }
    start = end + 1;
  }
  return program;  // CreateProcessW then fails with "not found"
}

std::atomic<unsigned> g_pipe_serial{0};
std::atomic<unsigned> g_container_serial{0};

// A pipe whose read end is ours (overlapped, for Asio) and whose write end the child inherits.
struct Pipe {
  Handle read;
  Handle write;
};

Result<Pipe> make_pipe() {
  const std::wstring name = L"\\\\.\\pipe\\velloquin-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(g_pipe_serial.fetch_add(1)) + L"-" +
                            std::to_wstring(::GetTickCount64());
  Handle read(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!read) return last_error("failed to create pipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return last_error("failed to open pipe");
  return Pipe{std::move(read), std::move(write)};
}

// The ids of the processes in `job`.
std::set<DWORD> job_processes(HANDLE job) {
  std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  std::set<DWORD> ids;
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(buffer.size()), nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA) {
    return ids;
  }
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    ids.insert(static_cast<DWORD>(list->ProcessIdList[i]));
  }
  return ids;
}

// Starts "taskkill /F /T /PID <pid>" without a window and without waiting for it.
void start_taskkill(DWORD pid) {
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring program = std::wstring(system) + L"\\taskkill.exe";
  std::wstring line = L"taskkill.exe /F /T /PID " + std::to_wstring(pid);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

}  // namespace

struct ChildPipe::Impl {
  asio::windows::stream_handle stream;
};

ChildPipe::ChildPipe() = default;
ChildPipe::ChildPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildPipe::ChildPipe(ChildPipe&&) noexcept = default;
ChildPipe& ChildPipe::operator=(ChildPipe&&) noexcept = default;
ChildPipe::~ChildPipe() = default;

asio::awaitable<std::size_t> ChildPipe::read_some(std::span<char> buf) {
  if (!impl_ || !impl_->stream.is_open()) co_return 0;
  // A broken pipe is the end of the stream: every writer has closed its end.
  auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

void ChildPipe::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->stream.close(ignored);
}

struct Child::Impl {
  Impl(asio::any_io_executor ex, DWORD p, Handle proc, Handle wait_copy, Handle j, Handle out,
       Handle err)
      : pid(p),
        process(std::move(proc)),
        job(std::move(j)),
        exit_wait(ex, wait_copy.release()),
        stdout_pipe(ex, out.release()),
        stderr_pipe(ex, err.release()) {}
  // First, so that it goes last: its grants are revoked once the job has ended the tree.
  std::unique_ptr<win32_confine::AppContainer> container;
  DWORD pid;
  Handle process;
  Handle job;  // kill-on-close: what is left of the tree dies with it
  asio::windows::object_handle exit_wait;
  asio::windows::stream_handle stdout_pipe;
  asio::windows::stream_handle stderr_pipe;
  bool reaped = false;
};

Result<Child> Child::spawn(asio::any_io_executor ex, const SpawnSpec& command) {
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (!null_in) return last_error("failed to open NUL");

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error("failed to create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  const Confinement* confine = command.confinement ? &*command.confinement : nullptr;
  const bool limited = confine != nullptr && confine->layers.job_object;
  if (limited) {
    const JobLimits wanted = job_limits(*confine);
    limits.BasicLimitInformation.LimitFlags = wanted.limit_flags;
    limits.BasicLimitInformation.ActiveProcessLimit = wanted.active_processes;
    limits.JobMemoryLimit = wanted.job_memory_bytes;
  }
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return last_error("failed to set up the job object");
  }
  if (limited) {
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{job_limits(*confine).ui_restrictions};
    if (!::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
      return last_error("failed to restrict the job's user interface");
    }
  }
  std::unique_ptr<win32_confine::AppContainer> container;
  if (confine != nullptr && confine->layers.app_container) {
    const std::string name = app_container_name(
        std::to_string(::GetCurrentProcessId()),
        std::to_string(g_container_serial.fetch_add(1)) + "-" + std::to_string(::GetTickCount64()));
    auto made = win32_confine::AppContainer::create(name, *confine);
    if (!made) return made.error().wrap("failed confining the child");
    container = std::move(made).value();
  }

  HANDLE inherited[] = {null_in.get(), out->write.get(), err->write.get()};
  const DWORD attr_count = container ? 2 : 1;
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, attr_count, 0, &attr_size);
  std::vector<char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, attr_count, 0, &attr_size)) {
    return last_error("failed to prepare the child's attributes");
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(list); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return last_error("failed to list the child's handles");
  }
  if (container &&
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES,
                                   container->capabilities(), sizeof(SECURITY_CAPABILITIES),
                                   nullptr, nullptr)) {
    return last_error("failed to give the child its AppContainer");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = err->write.get();
  si.lpAttributeList = attrs;

  const std::wstring program = resolve_program(command);
  std::wstring line = widen(windows_command_line(command.program, command.args));
  const std::string block = windows_environment_block(command.env);
  const int wide_size =
      ::MultiByteToWideChar(CP_UTF8, 0, block.data(), static_cast<int>(block.size()), nullptr, 0);
  std::wstring env_block(static_cast<std::size_t>(std::max(wide_size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, block.data(), static_cast<int>(block.size()), env_block.data(),
                        wide_size);
  const std::wstring cwd = command.cwd ? command.cwd->wstring() : std::wstring();

  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        env_block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
                        &pi)) {
    return last_error("failed to start " + command.program);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return last_error("failed to put the child in its job", code);
  }
  ::ResumeThread(thread.get());
  // The child has its own copies now; ours would keep the pipes open past its end.
  out->write.reset();
  err->write.reset();
  null_in.reset();

  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process.get(), ::GetCurrentProcess(), &copy,
                         SYNCHRONIZE, FALSE, 0)) {
    const DWORD code = ::GetLastError();
    ::TerminateJobObject(job.get(), 1);
    return last_error("failed to watch the child process", code);
  }
  auto impl = std::make_unique<Impl>(ex, pi.dwProcessId, std::move(process), Handle(copy),
                                     std::move(job), std::move(out->read), std::move(err->read));
  impl->container = std::move(container);
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (impl_ && !impl_->reaped) kill_tree();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (impl_ && !impl_->reaped) kill_tree();
}

int Child::id() const { return static_cast<int>(impl_->pid); }

ChildPipe Child::take_stdout() {
  if (!impl_->stdout_pipe.is_open()) return ChildPipe();
  return ChildPipe(std::make_unique<ChildPipe::Impl>(std::move(impl_->stdout_pipe)));
}

ChildPipe Child::take_stderr() {
  if (!impl_->stderr_pipe.is_open()) return ChildPipe();
  return ChildPipe(std::make_unique<ChildPipe::Impl>(std::move(impl_->stderr_pipe)));
}

asio::awaitable<void> Child::exited() {
  // A wait on a handle answers only to the handle's own cancel(), not to the per-operation
  // cancellation that `a || b` sends its losing side: without this, a run waiting for "exit or
  // cancel" would wait for the exit even after the cancel won, and the kill never came.
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([handle = &impl_->exit_wait](asio::cancellation_type) { handle->cancel(); });
  }
  auto [ec] = co_await impl_->exit_wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (ec) throw boost::system::system_error(ec);
}

void Child::kill_tree() {
  if (impl_->reaped) return;
  // taskkill walks the tree by parent ids, as owners expect of Windows; the job then ends at
  // once whatever is in it, without waiting for taskkill, which must not hold this thread.
  start_taskkill(impl_->pid);
  ::TerminateJobObject(impl_->job.get(), 1);
  ::TerminateProcess(impl_->process.get(), 1);
}

void Child::suspend_tree(bool suspend) {
  if (impl_->reaped) return;
  const std::set<DWORD> members = job_processes(impl_->job.get());
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (!members.contains(entry.th32OwnerProcessID)) continue;
    Handle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    if (suspend) {
      ::SuspendThread(thread.get());
    } else {
      ::ResumeThread(thread.get());
    }
  }
}

Result<int> Child::reap() {
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return last_error("failed waiting on process");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) {
    return last_error("failed to read the exit status");
  }
  impl_->reaped = true;
  // An exception status (access violation and the like) is the end by a signal elsewhere.
  if ((code & 0xC0000000u) == 0xC0000000u) return -1;
  return static_cast<int>(code);
}

std::optional<std::uint64_t> Child::resident_bytes() const {
  if (impl_->reaped) return std::nullopt;
  PROCESS_MEMORY_COUNTERS memory{};
  if (!::K32GetProcessMemoryInfo(impl_->process.get(), &memory, sizeof memory)) return std::nullopt;
  return memory.WorkingSetSize;
}

}  // namespace velloquin::platform
