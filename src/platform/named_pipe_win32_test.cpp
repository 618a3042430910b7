// The control pipe's primitives under wine. Wine keeps a pipe's security descriptor but does not
// enforce it between users (it runs everything as one), so what is shown here is the name, the
// single owner, and that our own client is known as ours; the refusal of another user rests on
// the DACL and the token comparison, which only Windows itself can exercise.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/named_pipe.hpp"
#include "platform/win32.hpp"
// After windows.h.
#include <aclapi.h>

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;

TEST(NamedPipe, OneStateDirectoryHasOneNameHoweverItIsSpelled) {
  const std::string name = control_pipe_name(R"(C:\Work\State)");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\\\\\.\\pipe\\velloquin-[0-9a-f]{16})")))
      << name;
  EXPECT_EQ(control_pipe_name("c:/work/state/"), name);
  EXPECT_EQ(control_pipe_name(R"(C:\work\other\..\state)"), name);
  EXPECT_NE(control_pipe_name(R"(C:\work\state2)"), name);
}

TEST(NamedPipe, TheFirstInstanceIsOursAloneAndKnowsItsClient) {
  const std::string name = control_pipe_name(fs::temp_directory_path() / "vq-pipe-test") + "-" +
                           std::to_string(::GetCurrentProcessId());
  auto server = create_pipe_server(name, true);
  ASSERT_TRUE(server) << server.error().chain();
  const HANDLE pipe = static_cast<HANDLE>(*server);

  // Another would-be first instance: the name is taken.
  auto rival = create_pipe_server(name, true);
  ASSERT_FALSE(rival);
  EXPECT_EQ(rival.error().code(), std::errc::address_in_use);

  // The descriptor grants access to one account: ours.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ::LocalFree(descriptor);

  auto client = open_pipe_client(name, std::chrono::seconds(5));
  ASSERT_TRUE(client) << client.error().chain();
  // ConnectNamedPipe on an overlapped handle: already connected is the answer here.
  OVERLAPPED wait{};
  wait.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!::ConnectNamedPipe(pipe, &wait)) {
    const DWORD code = ::GetLastError();
    ASSERT_TRUE(code == ERROR_PIPE_CONNECTED || code == ERROR_IO_PENDING) << code;
  }
  const std::string hello = "status\n";
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(static_cast<HANDLE>(*client), hello.data(), 7, &put, nullptr));
  char got[8] = {};
  DWORD n = 0;
  OVERLAPPED read{};
  read.hEvent = wait.hEvent;
  ::ResetEvent(wait.hEvent);
  if (!::ReadFile(pipe, got, sizeof got, &n, &read)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(::GetOverlappedResult(pipe, &read, &n, TRUE));
  }
  EXPECT_EQ(std::string(got, n), hello);
  EXPECT_TRUE(pipe_client_is_own_user(pipe));
  ::CloseHandle(wait.hEvent);
  close_pipe(*client);
  close_pipe(*server);

  auto gone = open_pipe_client(name, std::chrono::milliseconds(100));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velloquin::platform
