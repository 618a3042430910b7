// Thread names for ps, top and debuggers (15 bytes on Linux).
#include <cstring>
#include <string>

#include <pthread.h>

#include "platform/thread_name.hpp"

namespace velloquin::platform {

void name_this_thread(const char* name) {
  const std::string shortened(name, std::min<std::size_t>(std::strlen(name), 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace velloquin::platform
