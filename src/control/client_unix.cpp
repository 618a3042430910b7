// The client's end of the control socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "control/server.hpp"
#include "control/transport.hpp"
#include "platform/peer.hpp"

namespace velloquin::control::detail {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

Exchanged exchange(const std::filesystem::path& state_dir, const std::string& request,
                   std::size_t max_reply_bytes) {
  Exchanged out;
  out.where = (state_dir / kSocketName).string();
  asio::io_context io;
  local::socket socket(io);
  boost::system::error_code ec;
  socket.connect(local::endpoint(out.where), ec);
  if (ec) {
    out.error = ec.message();
    // No socket file at all is the usual case of a daemon that is not running there.
    out.not_listening = ec == asio::error::connection_refused ||
                        ec == boost::system::errc::no_such_file_or_directory;
    return out;
  }
  // Whoever listens there must be the daemon of that folder before its answer is believed: a
  // socket another user planted first would otherwise speak for it. That is this user's own
  // daemon, or, for root, the daemon of the user the folder belongs to.
  const auto peer = platform::unix_peer_uid(socket.native_handle());
  const std::uint32_t self = platform::effective_uid();
  const bool root_asks_folder_owner =
      self == 0 && peer && platform::folder_owner_uid(state_dir) == *peer;
  if (!peer || (*peer != self && !root_asks_folder_owner)) {
    out.error = "the process listening there belongs to another user (uid " +
                (peer ? std::to_string(*peer) : std::string("unknown")) +
                "), not to this folder's daemon; its answer is not trusted";
    return out;
  }
  out.reached = true;
  asio::write(socket, asio::buffer(request), ec);
  if (!ec) asio::read(socket, asio::dynamic_buffer(out.reply, max_reply_bytes), ec);
  return out;
}

}  // namespace velloquin::control::detail
