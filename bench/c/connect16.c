/*
 * The least a worker can do at start: connect to the Unix socket named by
 * its one argument, write a 16-byte request header, then wait in one poll
 * until the peer closes. It is the reference for the worker's start-up time
 * (exec to request) and for its idle CPU use (one blocked poll).
 *
 *   connect16 PATH
 *
 * bench/run builds it twice: linked dynamically, as the worker must be (it
 * carries a library search path), which is the start-up reference; and
 * static where the C library allows, which shows the start without any
 * dynamic loading.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = strlen(argv[1]);
  if (length >= sizeof address.sun_path) return 2;
  memcpy(address.sun_path, argv[1], length);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (connect(fd, (const struct sockaddr *)&address, sizeof address) < 0) return 1;
  /* "PMWK" "RQST" and a zero payload length, little-endian. */
  static const char request[16] = {'P', 'M', 'W', 'K', 'R', 'Q', 'S', 'T', 0, 0, 0, 0, 0, 0, 0, 0};
  size_t sent = 0;
  while (sent < sizeof request) {
    ssize_t n = write(fd, request + sent, sizeof request - sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    sent += (size_t)n;
  }
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return 1;
  }
  close(fd);
  return 0;
}
