#include "base/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace hx::platform {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

struct sigaction g_old_int;
struct sigaction g_old_term;

extern "C" void on_signal(int) { g_interrupted.store(true); }

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// ---- interrupts ---------------------------------------------------------------------------

InterruptHandlers::InterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking wait should see the interrupt promptly.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

InterruptHandlers::~InterruptHandlers() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

bool interrupted() { return g_interrupted.load(); }
void request_interrupt() { g_interrupted.store(true); }
void clear_interrupt() { g_interrupted.store(false); }

void notify_shutdown_complete() {}

// ---- processes ----------------------------------------------------------------------------

void ChildProcess::release() noexcept {
  if (handle_ != -1 && !exit_code_) {
    int status = 0;
    waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
  }
  handle_ = -1;
}

ChildProcess ChildProcess::spawn(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd) {
  std::vector<std::string> storage;
  storage.push_back(exe.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's chatter must not fill the launcher's console, and it must not inherit the
  // backend's connections (a browser outliving the launcher would keep them open).
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__)
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#else
  (void)cwd;
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#if defined(__APPLE__)
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    throw std::system_error(err, std::system_category(), "cannot start " + storage[0]);
  }
  ChildProcess child;
  child.handle_ = pid;
  return child;
}

bool ChildProcess::running() {
  if (handle_ == -1 || exit_code_) return false;
  int status = 0;
  const pid_t r = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
  if (r == 0) return true;
  exit_code_ = r > 0 ? decode_status(status) : -1;
  return false;
}

bool ChildProcess::wait(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  if (handle_ == -1 || exit_code_) return true;
  if (timeout < timeout.zero()) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(static_cast<pid_t>(handle_), &status, 0);
    } while (r < 0 && errno == EINTR);
    exit_code_ = r > 0 ? decode_status(status) : -1;
    return true;
  }
  const auto deadline = steady_clock::now() + timeout;
  while (running()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

void ChildProcess::terminate() {
  if (handle_ != -1 && !exit_code_) ::kill(static_cast<pid_t>(handle_), SIGTERM);
}

void ChildProcess::kill() {
  if (handle_ != -1 && !exit_code_) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

void set_current_thread_name(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  constexpr std::size_t LINUX_NAME_BYTES = 15;  // the kernel's limit, without the terminator
  const std::string cut = std::string(name).substr(0, LINUX_NAME_BYTES);
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

ChildProcess open_default_browser(const std::string& url) {
#if defined(__APPLE__)
  return ChildProcess::spawn("open", {url});
#else
  return ChildProcess::spawn("xdg-open", {url});
#endif
}

// ---- places -------------------------------------------------------------------------------

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_parent_fallback() {
#if defined(__APPLE__)
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
#endif
  return std::nullopt;
}

std::error_code last_socket_error() { return {errno, std::system_category()}; }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

double thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace hx::platform
