// WASI calls as a guest sees them: captured output, short writes, arguments, exit codes.
#include "wasm/wasi/wasi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/wasm/fixture.hpp"
#include "wasm/engine.hpp"

namespace velloquin::wasm {
namespace {

// Bundles everything one test run needs; `store` is built from `engine`, so `engine` must stay
// declared first, and the context lives on the heap so the reference handed to `add_to_linker`
// keeps pointing at the same object for the whole run.
struct WasiRun {
  Engine engine;
  Store store{engine};
  std::unique_ptr<wasi::WasiContext> ctx;
  Instance* inst = nullptr;

  // Calls an export and returns its first result as u32; a failed call records a non-fatal test
  // failure with the error chain and yields 0, as does a call with no results.
  std::uint32_t call(const std::string& name, std::vector<Value> args = {}) {
    auto r = inst->call(store, name, args);
    EXPECT_TRUE(r) << r.error().chain();
    return r && !r->empty() ? (*r)[0].as_u32() : 0;
  }
};

// Instantiates the WASI fixture with `config`; skips when the fixture was not built.
#define VQ_START_WASI(run, config)                                                 \
  WasiRun run;                                                                     \
  auto run##_bytes = testing_support::fixture_bytes("wasi_io");                    \
  if (!run##_bytes) GTEST_SKIP() << "skipped: fixture wasi_io.wasm was not built"; \
  auto run##_module = Module::compile(run.engine, *run##_bytes);                   \
  ASSERT_TRUE(run##_module) << run##_module.error().chain();                       \
  run.ctx = std::make_unique<wasi::WasiContext>(config);                           \
  Linker run##_linker;                                                             \
  wasi::add_to_linker(run##_linker, *run.ctx);                                     \
  auto run##_inst = run##_linker.instantiate(run.store, *run##_module);            \
  ASSERT_TRUE(run##_inst) << run##_inst.error().chain();                           \
  run.inst = *run##_inst

// WASI errno codes: 8 for a bad file descriptor, 21 for a guest buffer outside linear memory.
constexpr std::uint32_t kBadf = 8, kFault = 21;

// The `hello` argument picks the descriptor: 1 goes to stdout, 2 to stderr, so one line lands on
// stdout and two on stderr.
TEST(WasiOutput, StdoutAndStderrAreCapturedSeparately) {
  VQ_START_WASI(run, wasi::WasiConfig{});
  EXPECT_EQ(run.call("hello", {Value::i32(1)}), 0u);
  EXPECT_EQ(run.call("hello", {Value::i32(2)}), 0u);
  EXPECT_EQ(run.call("hello", {Value::i32(2)}), 0u);
  EXPECT_EQ(run.ctx->stdout_pipe().contents(), "hello\n");
  EXPECT_EQ(run.ctx->stderr_pipe().contents(), "hello\nhello\n");
  // With no capacity set in the config, stdout takes 524288 bytes (512 KiB).
  EXPECT_EQ(run.ctx->stdout_pipe().capacity(), 524'288u);
}

// With room for 8 bytes: the first `hello\n` takes 6, the next takes only 2 ("he"), the third
// takes 0, and every `hello` still reports errno 0.
TEST(WasiOutput, WritePastCapacityIsShort) {
  wasi::WasiConfig config;
  config.stdout_capacity = 8;
  VQ_START_WASI(run, config);
  EXPECT_EQ(run.call("hello", {Value::i32(1)}), 0u);
  EXPECT_EQ(run.call("written"), 6u);
  EXPECT_EQ(run.call("hello", {Value::i32(1)}), 0u);
  EXPECT_EQ(run.call("written"), 2u) << "only the room left is accepted";
  EXPECT_EQ(run.call("hello", {Value::i32(1)}), 0u);
  EXPECT_EQ(run.call("written"), 0u);
  EXPECT_EQ(run.ctx->stdout_pipe().contents(), "hello\nhe");
}

// Every write here is refused, so stdout stays empty.
TEST(WasiOutput, BadDescriptorsAndBuffersAreErrors) {
  VQ_START_WASI(run, wasi::WasiConfig{});
  EXPECT_EQ(run.call("hello", {Value::i32(0)}), kBadf) << "stdin is not writable";
  EXPECT_EQ(run.call("hello", {Value::i32(9)}), kBadf);
  EXPECT_EQ(run.call("write_out_of_bounds"), kFault);
  EXPECT_EQ(run.call("write_after_close"), kBadf);
  EXPECT_EQ(run.ctx->stdout_pipe().contents(), "");
}

// `echo_arg1` prints argument index 1, not the program name at index 0.
TEST(WasiArgs, GuestReadsItsArguments) {
  wasi::WasiConfig config;
  config.args = {"prog", "first-argument"};
  VQ_START_WASI(run, config);
  EXPECT_EQ(run.call("echo_arg1"), 0u);
  EXPECT_EQ(run.ctx->stdout_pipe().contents(), "first-argument\n");
}

// With no preopened directories, descriptor 3 has no prestat entry and reports a bad descriptor.
TEST(WasiPreopens, NoneYet) {
  VQ_START_WASI(run, wasi::WasiConfig{});
  EXPECT_EQ(run.call("prestat3"), kBadf);
}

// `proc_exit` makes the call fail with an exit trap, and the store keeps the exit code on its last
// trap.
TEST(WasiExit, ProcExitEndsTheRunWithItsCode) {
  VQ_START_WASI(run, wasi::WasiConfig{});
  auto r = run.inst->call(run.store, "exit7", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(trap_kind(r.error()), TrapKind::kExit);
  ASSERT_TRUE(run.store.last_trap());
  EXPECT_EQ(run.store.last_trap()->exit_code, 7u);
}

// A command whose start function returns normally counts as exit status 0; here that function
// prints one line to stdout.
TEST(WasiExit, CommandReturningFromStartExitsZero) {
  VQ_START_WASI(run, wasi::WasiConfig{});
  auto status = wasi::run_command(run.store, *run.inst);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(*status, 0u);
  EXPECT_EQ(run.ctx->stdout_pipe().contents(), "hello\n");
}

}  // namespace
}  // namespace velloquin::wasm
