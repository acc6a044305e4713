// Connections within the process's descriptors (aServerDescriptors.h).
#include "common/server/aServerDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>

#include "common/server/aServer.h"

namespace aserver {

namespace {

// Never fewer than this many connections, whatever the limit says.
constexpr size_t kLeastRoom = 16;
// The most descriptors the fallback count looks at.
constexpr long kMostScanned = 1L << 16;

std::atomic<size_t> sLive{0};
std::atomic<size_t> sRoom{aSERVER_MAX_CONNECTIONS};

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

}  // namespace

size_t aServerConnectionShare::measureRoom() {
  rlimit limit{};
  size_t room = aSERVER_MAX_CONNECTIONS;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const size_t soft = static_cast<size_t>(limit.rlim_cur);
    // The servers' connections open now are in the room, not taken from it.
    const size_t open = sOpenDescriptors(soft);
    const size_t live = sLive.load();
    const size_t taken = (open > live ? open - live : 0) + aSERVER_SPARE_DESCRIPTORS;
    room = soft > taken + kLeastRoom ? soft - taken : kLeastRoom;
  }
  sRoom = room;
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

bool aServerConnectionShare::processOver() { return sLive.load() > sRoom.load(); }
bool aServerConnectionShare::processFull() { return sLive.load() >= sRoom.load(); }

}  // namespace aserver
