// Connections within the process's descriptors (aServerDescriptors.h).
#include "common/server/aServerDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

#include "common/server/aServer.h"

namespace aserver {

namespace {

// Never fewer than this many connections, whatever the limit says.
constexpr size_t kLeastRoom = 16;
// The most descriptors the fallback count looks at.
constexpr long kMostScanned = 1L << 16;

std::atomic<size_t> sLive{0};

size_t sOpenDescriptors(size_t limit) {
  size_t open = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') open++;
    closedir(d);
    return open > 0 ? open - 1 : 0;   // less the directory's own
  }
  const long last = static_cast<long>(limit) < kMostScanned ? static_cast<long>(limit) : kMostScanned;
  for (long fd = 0; fd < last; fd++) open += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  return open;
}

size_t sRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return aSERVER_MAX_CONNECTIONS;
  const size_t soft = static_cast<size_t>(limit.rlim_cur);
  const size_t taken = sOpenDescriptors(soft) + aSERVER_SPARE_DESCRIPTORS;
  return soft > taken + kLeastRoom ? soft - taken : kLeastRoom;
}

}  // namespace

size_t aServerConnectionShare::processRoom() {
  static std::once_flag once;
  static size_t room = 0;
  std::call_once(once, [] { room = sRoom(); });
  return room;
}

void aServerConnectionShare::set(size_t live) {
  if (live >= mine_) {
    sLive += live - mine_;
  } else {
    sLive -= mine_ - live;
  }
  mine_ = live;
}

bool aServerConnectionShare::processOver() { return sLive.load() > processRoom(); }

}  // namespace aserver
