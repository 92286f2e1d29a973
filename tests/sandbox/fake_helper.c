/* A stand-in for the helper, for testing the sandbox harness alone: it listens on
 * /run/HELPER_ID.socket and answers one plain-text command per connection.
 *   exit N          print "exiting N" on standard output and exit with status N
 *   signal N        die of signal N
 *   ignore-term     ignore SIGTERM from now on
 *   launchctl ARGS  run /bin/launchctl ARGS (split at spaces), reply "status N"
 *   look PATH       reply "present" or "absent"
 *   environment     reply the uid, working folder, environment and open descriptors
 * A connection that sends nothing is closed, as the harness's readiness probe is.
 * Built by self-test with -DHELPER_ID="...". */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void replyText(int connection, const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(connection, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= (size_t)written;
  }
}

static void runLaunchctl(int connection, char *arguments) {
  char *argv[64] = {"/bin/launchctl"};
  int count = 1;
  for (char *word = strtok(arguments, " "); word != NULL && count < 63;
       word = strtok(NULL, " "))
    argv[count++] = word;
  argv[count] = NULL;
  pid_t child;
  if (posix_spawn(&child, argv[0], NULL, NULL, argv, environ) != 0) {
    replyText(connection, "spawn failed\n");
    return;
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char reply[64];
  if (WIFSIGNALED(status))
    snprintf(reply, sizeof reply, "signal %d\n", WTERMSIG(status));
  else
    snprintf(reply, sizeof reply, "status %d\n", WEXITSTATUS(status));
  replyText(connection, reply);
}

static void describeEnvironment(int connection) {
  char reply[4096];
  char folder[256] = "?";
  if (getcwd(folder, sizeof folder) == NULL) strcpy(folder, "?");
  int used = snprintf(reply, sizeof reply, "uid=%d cwd=%s env=", (int)getuid(), folder);
  for (char **variable = environ; *variable != NULL; ++variable)
    used += snprintf(reply + used, sizeof reply - (size_t)used, "%s,", *variable);
  used += snprintf(reply + used, sizeof reply - (size_t)used, " fds=");
  DIR *descriptors = opendir("/proc/self/fd");
  if (descriptors != NULL) {
    for (struct dirent *entry; (entry = readdir(descriptors)) != NULL;)
      if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(descriptors))
        used += snprintf(reply + used, sizeof reply - (size_t)used, "%s,", entry->d_name);
    closedir(descriptors);
  }
  snprintf(reply + used, sizeof reply - (size_t)used, "\n");
  replyText(connection, reply);
}

static void serve(int connection) {
  char line[1024];
  size_t length = 0;
  while (length < sizeof line - 1) {
    ssize_t got = read(connection, line + length, sizeof line - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += (size_t)got;
    if (memchr(line, '\n', length) != NULL) break;
  }
  line[length] = '\0';
  line[strcspn(line, "\n")] = '\0';

  if (strncmp(line, "exit ", 5) == 0) {
    printf("exiting %d\n", atoi(line + 5));
    fflush(stdout);
    _exit(atoi(line + 5));
  } else if (strncmp(line, "signal ", 7) == 0) {
    signal(atoi(line + 7), SIG_DFL);
    raise(atoi(line + 7));
  } else if (strcmp(line, "ignore-term") == 0) {
    signal(SIGTERM, SIG_IGN);
    replyText(connection, "ok\n");
  } else if (strncmp(line, "launchctl ", 10) == 0) {
    runLaunchctl(connection, line + 10);
  } else if (strncmp(line, "look ", 5) == 0) {
    struct stat status;
    replyText(connection, stat(line + 5, &status) == 0 ? "present\n" : "absent\n");
  } else if (strcmp(line, "environment") == 0) {
    describeEnvironment(connection);
  }
}

int main(void) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "/run/%s.socket", HELPER_ID);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(address.sun_path);
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      chmod(address.sun_path, 0666) != 0 || listen(listener, 16) != 0) {
    perror(address.sun_path);
    return 1;
  }
  for (;;) {
    int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      perror("accept");
      return 1;
    }
    serve(connection);
    close(connection);
  }
}
