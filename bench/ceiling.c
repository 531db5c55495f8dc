/* The ceiling of Kestrum's design on this machine: a bare server with one thread per
 * connection that reads the request header and answers with fixed bytes.
 *
 *   ceiling PORT ANSWER-FILE
 *
 * Listens on 127.0.0.1:PORT; for each connection a new thread reads until the blank
 * line that ends an HTTP/1.0 request header (or the line of a Gopher request, or the
 * end of input), writes the bytes of ANSWER-FILE and closes the connection. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char *answer;
static size_t answerLength;

static void *serve(void *argument) {
  int fd = (int)(intptr_t)argument;
  char buffer[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buffer + have, sizeof buffer - 1 - have, 0);
    if (n <= 0)
      break;
    have += (size_t)n;
    buffer[have] = '\0';
    /* An HTTP/1.0 request ends with a blank line; a request line without a protocol
     * word (Gopher, HTTP/0.9) with its own line end. */
    if (strstr(buffer, "\r\n\r\n") != NULL ||
        (strstr(buffer, " HTTP/") == NULL && strchr(buffer, '\n') != NULL))
      break;
    if (have == sizeof buffer - 1)
      break;
  }
  size_t done = 0;
  while (done < answerLength) {
    ssize_t n = send(fd, answer + done, answerLength - done, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    done += (size_t)n;
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ceiling PORT ANSWER-FILE\n");
    return 2;
  }
  FILE *file = fopen(argv[2], "rb");
  if (file == NULL) {
    perror(argv[2]);
    return 1;
  }
  fseek(file, 0, SEEK_END);
  answerLength = (size_t)ftell(file);
  fseek(file, 0, SEEK_SET);
  answer = malloc(answerLength + 1);
  if (answer == NULL || fread(answer, 1, answerLength, file) != answerLength) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  fclose(file);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    perror("bind/listen");
    return 1;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0)
      continue;
    pthread_t thread;
    if (pthread_create(&thread, &attributes, serve, (void *)(intptr_t)fd) != 0)
      close(fd);
  }
}
