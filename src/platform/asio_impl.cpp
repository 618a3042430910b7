// The one translation unit that compiles Asio, Asio's TLS layer (OpenSSL's, where the build
// has it) and Beast.
#include <boost/asio/impl/src.hpp>
#if !defined(_WIN32)  // Windows speaks TLS through its own facilities
#include <boost/asio/ssl/impl/src.hpp>
#endif
#include <boost/beast/src.hpp>
