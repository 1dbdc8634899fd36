// A small coverage-guided fuzzing driver for targets written against the
// libFuzzer entry point (LLVMFuzzerTestOneInput). It exists because the
// project builds with g++, and clang 14 on this platform cannot compile the
// standard library headers the code uses, so libFuzzer itself is out of
// reach. Code under test is compiled with -fsanitize-coverage=trace-pc; the
// driver counts the basic blocks each input reaches and keeps inputs that
// reach new ones, mutating from that growing corpus.
//
//   driver [--seconds=N] [--full-seconds=N] [--max-len=N] [--seed=N] <corpus dir or file>...
//
// Files are run once each (a crash reproduces); directories seed the corpus.
// With --seconds=0 only the given inputs are run. With ORVESTA_FULL=1 in the
// environment the mutation runs for --full-seconds instead of --seconds (the
// test command's short default against the long run on request).
//
// Every crash leaves the input that caused it in ./fuzz-crash-input and a
// stack on stderr: sanitizer reports through their death callback, traps
// and aborts (SIGILL, SIGABRT) and, without a sanitizer, the other fatal
// signals through handlers of our own.

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when a sanitizer runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

constexpr size_t kMapSize = 1 << 16;
uint8_t g_map[kMapSize];
uint8_t g_seen[kMapSize];

std::string g_current;  // written out when the target crashes

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  size_t i = (pc ^ (pc >> 16)) & (kMapSize - 1);
  if (g_map[i] < 255) ++g_map[i];
}

namespace {

// Hit counts in buckets, as AFL does: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
uint8_t Bucket(uint8_t n) {
  if (n == 0) return 0;
  if (n <= 3) return static_cast<uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

bool RunOne(const std::string& input) {
  std::memset(g_map, 0, sizeof g_map);
  g_current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    uint8_t b = Bucket(g_map[i]);
    if (b & ~g_seen[i]) {
      g_seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void CollectDir(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st{};
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(ReadFile(p));
  }
  closedir(d);
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  std::string Mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus[Pick(corpus.size())];
    int rounds = 1 + static_cast<int>(Pick(4));
    for (int r = 0; r < rounds; ++r) Step(s, corpus);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Step(std::string& s, const std::vector<std::string>& corpus) {
    static const char* kTokens[] = {"<",  ">",   "\"", "'",  "&",  ";",  "=",   "\r\n", "\n", "\\",
                                    "(",  ")",   "{",  "}",  "[",  "]",  "--",  ":",    "@",  ",",
                                    "\0", "\xff", "=?", "?=", "%", "/*", "*/", " ", "0", "4294967295"};
    switch (Pick(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[Pick(s.size())] ^= static_cast<char>(1u << Pick(8));
        break;
      case 1:  // random byte
        if (!s.empty()) s[Pick(s.size())] = static_cast<char>(Pick(256));
        break;
      case 2:  // insert a token
      {
        const char* t = kTokens[Pick(sizeof kTokens / sizeof *kTokens)];
        size_t len = *t ? std::strlen(t) : 1;
        s.insert(Pick(s.size() + 1), t, len);
        break;
      }
      case 3:  // delete a range
        if (!s.empty()) {
          size_t at = Pick(s.size());
          s.erase(at, 1 + Pick(std::min<size_t>(16, s.size() - at)));
        }
        break;
      case 4:  // duplicate a range
        if (!s.empty() && s.size() < max_len_) {
          size_t at = Pick(s.size());
          size_t len = 1 + Pick(std::min<size_t>(64, s.size() - at));
          std::string piece = s.substr(at, len);
          int times = 1 + static_cast<int>(Pick(8));
          size_t where = Pick(s.size() + 1);
          for (int i = 0; i < times; ++i) s.insert(where, piece);
        }
        break;
      case 5:  // splice with another input
      {
        const std::string& o = corpus[Pick(corpus.size())];
        if (!o.empty()) {
          size_t at = Pick(o.size());
          s.insert(Pick(s.size() + 1), o.substr(at, 1 + Pick(o.size() - at)));
        }
        break;
      }
      case 6:  // truncate
        if (!s.empty()) s.resize(Pick(s.size()));
        break;
      default:  // swap two bytes
        if (s.size() > 1) std::swap(s[Pick(s.size())], s[Pick(s.size())]);
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

volatile sig_atomic_t g_saved = 0;

void Put(const char* s) { (void)!::write(2, s, std::strlen(s)); }

// Async-signal-safe: writes the current input once, and says where.
void SaveInput() {
  if (g_saved) return;
  g_saved = 1;
  int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Put("fuzz: cannot write ./fuzz-crash-input\n");
    return;
  }
  const char* p = g_current.data();
  size_t left = g_current.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  char num[24];
  size_t v = g_current.size(), i = sizeof num;
  num[--i] = 0;
  do {
    num[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  Put("fuzz: input written to ./fuzz-crash-input (");
  Put(num + i);
  Put(" bytes)\n");
}

void PrintStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  Put("fuzz: stack:\n");
  ::backtrace_symbols_fd(frames, n, 2);
}

// Sanitizer reports (ASan, UBSan) print their own stack.
void OnSanitizerDeath() { SaveInput(); }

void OnSignal(int sig) {
  Put("fuzz: ");
  Put(sig == SIGILL ? "illegal instruction (a trap)" : sig == SIGABRT ? "abort" : "fatal signal");
  Put("\n");
  SaveInput();
  PrintStack();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallCrashHandlers() {
  // backtrace() loads its unwinder on first use, which allocates: do it
  // now, not inside a signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  const bool sanitized = __sanitizer_set_death_callback != nullptr;
  if (sanitized) __sanitizer_set_death_callback(OnSanitizerDeath);
  // A sanitizer reports SIGSEGV, SIGBUS and SIGFPE itself (and then calls
  // the death callback); traps and aborts it leaves to us.
  for (int sig : {SIGILL, SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
    if (sanitized && sig != SIGILL && sig != SIGABRT) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

extern "C" void __asan_on_error() { SaveInput(); }

int main(int argc, char** argv) {
  InstallCrashHandlers();
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double seconds = 10;
  double full_seconds = -1;
  size_t max_len = 4096;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::string> corpus;
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--full-seconds=", 0) == 0) {
      full_seconds = std::atof(a.c_str() + 15);
    } else if (a.rfind("--max-len=", 0) == 0) {
      max_len = static_cast<size_t>(std::atoll(a.c_str() + 10));
    } else if (a.rfind("--seed=", 0) == 0) {
      seed = static_cast<uint64_t>(std::atoll(a.c_str() + 7));
    } else {
      struct stat st{};
      if (stat(a.c_str(), &st) != 0) {
        std::fprintf(stderr, "fuzz: no such input: %s\n", a.c_str());
        return 2;
      }
      if (S_ISDIR(st.st_mode)) {
        CollectDir(a, corpus);
      } else {
        corpus.push_back(ReadFile(a));
        ++files;
      }
    }
  }
  if (const char* full = std::getenv("ORVESTA_FULL"); full != nullptr && std::strcmp(full, "1") == 0 && full_seconds >= 0) {
    seconds = full_seconds;
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& in : corpus) RunOne(in);
  std::fprintf(stderr, "fuzz: replayed %zu inputs\n", corpus.size());
  if (seconds <= 0 || (files > 0 && files == corpus.size())) return 0;

  Mutator m(seed, max_len);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  size_t kept = corpus.size();
  while (std::chrono::steady_clock::now() < until) {
    for (int k = 0; k < 64; ++k) {
      std::string in = m.Mutate(corpus);
      ++runs;
      if (RunOne(in)) corpus.push_back(std::move(in));
    }
  }
  size_t blocks = 0;
  for (uint8_t b : g_seen) blocks += b != 0;
  std::fprintf(stderr, "fuzz: %llu runs in %.0f s (seed %llu), corpus %zu -> %zu, %zu blocks seen\n",
               static_cast<unsigned long long>(runs), seconds, static_cast<unsigned long long>(seed), kept,
               corpus.size(), blocks);
  return 0;
}
