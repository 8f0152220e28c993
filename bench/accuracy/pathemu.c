// pathemu: the path emulator of the accuracy testbed. It bridges two interfaces of its own
// network namespace frame by frame: every frame that arrives on one side leaves on the other at
// its kernel arrival time + the delay, in arrival order, unless the seeded coin of its direction
// drops it (UDP frames only, so ARP and TCP set-up stay deterministic). Every frame is logged with
// its arrival and real departure on CLOCK_MONOTONIC, so each packet's truth is known.
//
//   pathemu IF_A IF_B DELAY_US LOSS_AB LOSS_BA SEED LOG
//
// LOSS_* are probabilities (0.02 = 2 %); "ab" is what arrives on IF_A and leaves on IF_B. Runs
// until SIGTERM or SIGINT, then writes the rest of its log. Log lines:
//   DIR ARRIVAL_NS DEPARTURE_NS LEN PROTO SPORT DPORT INFO
// DEPARTURE_NS is -1 for a frame the coin dropped and -2 for one the queue had no room for; INFO
// is the first 24 UDP payload bytes in hex, or "f=FLAGS p=PAYLOAD_BYTES" for TCP.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

enum { kSlots = 16384, kFrameMax = 2048 };
// Below this much time to a departure the loop spins instead of sleeping.
static const int64_t kSpinNs = 150000;

struct Frame {
  int64_t arrival_ns;
  int len;
  unsigned char bytes[kFrameMax];
};

struct Direction {
  const char* name;
  int in_fd;
  int out_fd;
  double loss;
  uint64_t rng;
  struct Frame* ring;
  unsigned head, tail;  // head: next to leave; tail: next free
};

static volatile sig_atomic_t stopping = 0;
static int64_t delay_ns = 0;
static FILE* log_file = NULL;
// CLOCK_REALTIME minus CLOCK_MONOTONIC, for mapping kernel stamps; re-read every second.
static int64_t realtime_minus_mono = 0;
static int64_t offset_read_at = 0;

static void OnSignal(int sig) {
  (void)sig;
  stopping = 1;
}

static int64_t Ns(const struct timespec* t) {
  return (int64_t)t->tv_sec * 1000000000LL + t->tv_nsec;
}

static int64_t MonoNow(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Ns(&t);
}

// The pair of readings whose bracketing is tightest of a few tries.
static void ReadOffset(void) {
  int64_t best_width = INT64_MAX;
  for (int i = 0; i < 5; ++i) {
    struct timespec a, r, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const int64_t width = Ns(&b) - Ns(&a);
    if (width < best_width) {
      best_width = width;
      realtime_minus_mono = Ns(&r) - (Ns(&a) + Ns(&b)) / 2;
    }
  }
  offset_read_at = MonoNow();
}

static double Coin(uint64_t* state) {
  // xorshift64*: reproducible from the seed, independent per direction.
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return (double)((x * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
}

static int OpenSide(const char* ifname) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) {
    perror("socket(AF_PACKET)");
    exit(1);
  }
  const int index = (int)if_nametoindex(ifname);
  if (index == 0) {
    fprintf(stderr, "pathemu: no interface %s\n", ifname);
    exit(1);
  }
  const int on = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0) {
    perror("PACKET_IGNORE_OUTGOING");
    exit(1);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    perror("SO_TIMESTAMPNS");
    exit(1);
  }
  const int buffer = 32 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  struct sockaddr_ll address;
  memset(&address, 0, sizeof address);
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = index;
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("bind");
    exit(1);
  }
  struct packet_mreq membership;
  memset(&membership, 0, sizeof membership);
  membership.mr_ifindex = index;
  membership.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    perror("PACKET_MR_PROMISC");
    exit(1);
  }
  return fd;
}

static void LogFrame(const struct Direction* d, const unsigned char* f, int len, int64_t arrival,
                     int64_t departure) {
  int proto = 0, sport = 0, dport = 0;
  char info[64] = "-";
  if (len >= 34 && f[12] == 0x08 && f[13] == 0x00) {
    const int ihl = (f[14] & 0x0f) * 4;
    proto = f[23];
    const unsigned char* l4 = f + 14 + ihl;
    const int ip_len = (f[16] << 8) | f[17];
    if (14 + ihl + 8 <= len) {
      sport = (l4[0] << 8) | l4[1];
      dport = (l4[2] << 8) | l4[3];
    }
    if (proto == 17 && 14 + ihl + 8 <= len) {
      const unsigned char* payload = l4 + 8;
      int n = len - (int)(payload - f);
      if (n > 24) n = 24;
      for (int i = 0; i < n; ++i) sprintf(info + 2 * i, "%02x", payload[i]);
      if (n <= 0) strcpy(info, "-");
    } else if (proto == 6 && 14 + ihl + 20 <= len) {
      const int data_offset = (l4[12] >> 4) * 4;
      snprintf(info, sizeof info, "f=%02x p=%d", l4[13], ip_len - ihl - data_offset);
    }
  }
  fprintf(log_file, "%s %lld %lld %d %d %d %d %s\n", d->name, (long long)arrival,
          (long long)departure, len, proto, sport, dport, info);
}

static int IsUdp(const unsigned char* f, int len) {
  return len >= 34 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17;
}

// Takes every frame waiting on the direction's input socket.
static void Receive(struct Direction* d) {
  for (;;) {
    struct Frame* slot = &d->ring[d->tail % kSlots];
    unsigned char scratch[kFrameMax];
    const int full = d->tail - d->head >= kSlots;
    unsigned char* target = full ? scratch : slot->bytes;
    char control[CMSG_SPACE(sizeof(struct timespec))];
    struct iovec iov = {target, kFrameMax};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(d->in_fd, &message, MSG_DONTWAIT);
    if (n < 0) return;
    int64_t arrival = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != NULL; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        struct timespec stamp;
        memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        arrival = Ns(&stamp) - realtime_minus_mono;
      }
    }
    if (arrival < 0) arrival = MonoNow();
    if (full) {
      LogFrame(d, target, (int)n, arrival, -2);
      continue;
    }
    if (IsUdp(target, (int)n) && d->loss > 0 && Coin(&d->rng) < d->loss) {
      LogFrame(d, target, (int)n, arrival, -1);
      continue;
    }
    slot->arrival_ns = arrival;
    slot->len = (int)n;
    d->tail++;
  }
}

// Sends every frame of the direction that is due; the departure is read as the send begins.
static void SendDue(struct Direction* d, int64_t now) {
  while (d->head != d->tail) {
    struct Frame* f = &d->ring[d->head % kSlots];
    if (f->arrival_ns + delay_ns > now) return;
    // The frame is on the wire when the send begins: the veth hands it to the other side within
    // the call, whose receive processing may run before the call returns.
    const int64_t departure = MonoNow();
    if (send(d->out_fd, f->bytes, (size_t)f->len, 0) < 0 && errno == EAGAIN) {
      struct pollfd p = {d->out_fd, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    LogFrame(d, f->bytes, f->len, f->arrival_ns, departure);
    d->head++;
    now = MonoNow();
  }
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: pathemu IF_A IF_B DELAY_US LOSS_AB LOSS_BA SEED LOG\n");
    return 2;
  }
  delay_ns = atoll(argv[3]) * 1000LL;
  const uint64_t seed = strtoull(argv[6], NULL, 10);
  log_file = fopen(argv[7], "w");
  if (log_file == NULL) {
    perror(argv[7]);
    return 1;
  }
  static char log_buffer[8 << 20];
  setvbuf(log_file, log_buffer, _IOFBF, sizeof log_buffer);
  prctl(PR_SET_TIMERSLACK, 1UL);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  const int a = OpenSide(argv[1]);
  const int b = OpenSide(argv[2]);
  struct Direction dirs[2] = {
      {"ab", a, b, atof(argv[4]), seed * 2 + 1, NULL, 0, 0},
      {"ba", b, a, atof(argv[5]), seed * 2 + 2, NULL, 0, 0},
  };
  for (int i = 0; i < 2; ++i) {
    dirs[i].ring = malloc(sizeof(struct Frame) * kSlots);
    if (dirs[i].ring == NULL) return 1;
    for (int k = 0; k < 4; ++k) Coin(&dirs[i].rng);
  }
  ReadOffset();
  fprintf(stderr,
          "pathemu: %s <-> %s, delay %lld us, loss %s / %s, realtime_minus_mono=%lld ready\n",
          argv[1], argv[2], (long long)(delay_ns / 1000), argv[4], argv[5],
          (long long)realtime_minus_mono);

  sigset_t none;
  sigemptyset(&none);
  while (!stopping) {
    int64_t now = MonoNow();
    if (now - offset_read_at > 1000000000LL) ReadOffset();
    for (int i = 0; i < 2; ++i) Receive(&dirs[i]);
    now = MonoNow();
    for (int i = 0; i < 2; ++i) SendDue(&dirs[i], now);
    int64_t next = INT64_MAX;
    for (int i = 0; i < 2; ++i) {
      if (dirs[i].head != dirs[i].tail) {
        const int64_t due = dirs[i].ring[dirs[i].head % kSlots].arrival_ns + delay_ns;
        if (due < next) next = due;
      }
    }
    now = MonoNow();
    if (next != INT64_MAX && next - now <= kSpinNs) continue;  // spin to the departure
    struct pollfd polls[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int64_t wait = next == INT64_MAX ? 200000000LL : next - now - kSpinNs;
    struct timespec timeout = {wait / 1000000000LL, wait % 1000000000LL};
    ppoll(polls, 2, &timeout, &none);
  }
  fflush(log_file);
  fclose(log_file);
  return 0;
}
