/* Preloaded into write_golden_files by scripts/compare-file-formats.sh: a
   fixed stream in place of OpenSSL's random bytes and a fixed wall clock, so
   that two builds running the same workload write comparable files. Never
   linked into the engine. */
#include <stdint.h>
#include <time.h>
static uint64_t state = 0x9E3779B97F4A7C15ull;
int RAND_bytes(unsigned char *buf, int num) {
  for (int i = 0; i < num; ++i) {
    state ^= state << 13; state ^= state >> 7; state ^= state << 17;
    buf[i] = (unsigned char)(state >> 24);
  }
  return 1;
}
int RAND_priv_bytes(unsigned char *buf, int num) { return RAND_bytes(buf, num); }
int clock_gettime(clockid_t id, struct timespec *ts) { (void)id; ts->tv_sec = 1700000000; ts->tv_nsec = 0; return 0; }
time_t time(time_t *t) { if (t) *t = 1700000000; return 1700000000; }
/* std::chrono::system_clock::now() (libstdc++), a fixed instant. */
int64_t _ZNSt6chrono3_V212system_clock3nowEv(void) { return 1700000000000000000ll; }
