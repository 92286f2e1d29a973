// connection_holder SOCKET_PATH COUNT - connects COUNT times to the Unix stream socket at
// SOCKET_PATH, prints how many connections were made, and keeps them until its standard input
// ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: connection_holder SOCKET_PATH COUNT\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  const long count = std::strtol(argv[2], nullptr, 10);
  long connected = 0;
  for (long i = 0; i < count; ++i) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) break;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket);
      break;
    }
    ++connected;
  }
  std::printf("%ld\n", connected);
  std::fflush(stdout);
  char byte;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, &byte, 1);
  } while (got > 0 || (got < 0 && errno == EINTR));
  return connected == count ? 0 : 1;
}
