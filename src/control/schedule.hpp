// Keeps the task board's holds in step with the owner's active hours, with how busy the
// owner's own work keeps the machine and with the owner's use of it.
#pragma once

#include <filesystem>
#include <optional>

#include "control/pause.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace velloquin::control {

// Checks the local time now and then every few seconds for as long as `io` runs; outside the
// window the board holds back new work with the reason "outside active hours HH:MM-HH:MM".
void keep_active_hours(boost::asio::io_context& io, ActiveHours hours);

// Samples the processor once a second (the /proc walk runs on `blocking`); while the share used
// by everything but the daemon and its tasks stays above `percent` for 10 s, the board holds
// back new work, until it stays at or below for 30 s.
void keep_busy_watch(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                     double percent, std::filesystem::path proc_root = "/proc");

// Asks every 10 s (the question runs on `blocking`) when the machine last saw keyboard or mouse
// input; while that is less than `minutes` ago the board holds back new work. Where the machine
// cannot tell, says so once and never holds back for it.
void keep_user_watch(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                     unsigned minutes);

// Reads the power supplies and the temperatures every 5 s (on `blocking`). With `on_battery`,
// the board holds back new work while the machine runs on battery; with `hot_celsius`, while the
// hottest processor sensor or thermal zone is above it, until it is 5 °C below. Where a reading
// is not available, says so once and never holds back for it. `sys_root` is /sys, or a stand-in
// tree in the tests' variant of the daemon. The readings go to the metrics as they come.
struct PowerWatch {
  bool on_battery = false;
  std::optional<double> hot_celsius;
  std::filesystem::path sys_root = "/sys";
};
void keep_power_watch(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                      PowerWatch watch);

// Minutes after local midnight, now.
int local_minute_of_day();

// From now on, the local time of day is the "HH:MM" written in `file` (a clock the tests turn;
// only the tests' variant of the daemon sets it). An unreadable file reads as midnight.
void use_test_clock(std::filesystem::path file);

}  // namespace velloquin::control
