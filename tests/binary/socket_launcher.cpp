// Starts a program the way systemd's socket activation does: the socket
// given as descriptor FD becomes descriptor 3, LISTEN_FDS=1, and LISTEN_PID
// names the started program ("self": the exec keeps this process's id) or
// another process ("parent").
//
//   socket_launcher FD self|parent PROGRAM [ARG...]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: socket_launcher FD self|parent PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const int fd = std::stoi(argv[1]);
  const std::string pid = std::string(argv[2]) == "self" ? std::to_string(::getpid()) : std::to_string(::getppid());
  if (fd != 3) {
    if (::dup2(fd, 3) != 3) return 2;
    ::close(fd);
  }
  ::fcntl(3, F_SETFD, 0);  // survives the exec
  ::setenv("LISTEN_PID", pid.c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::execv(argv[3], argv + 3);
  std::perror("socket_launcher: exec");
  return 2;
}
