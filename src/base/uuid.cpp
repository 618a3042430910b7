// UUID generation on Boost.Uuid; the generator reads the OS random source.
#include "base/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velloquin::base {

std::string new_uuid_v4() {
  // boost::uuids::random_generator is not thread-safe; one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace velloquin::base
