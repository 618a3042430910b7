// The client's end of the control socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "control/server.hpp"
#include "control/transport.hpp"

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
  out.reached = true;
  asio::write(socket, asio::buffer(request), ec);
  if (!ec) asio::read(socket, asio::dynamic_buffer(out.reply, max_reply_bytes), ec);
  return out;
}

}  // namespace velloquin::control::detail
