// kvconnect: brings one stored secure connection up through the control library, checks it with
// ping, prints the traffic counters and takes it down again.
//
//   kvconnect --connection NAME --credentials FILE [--ping ADDRESS] [--count N] [--interval S]
//             [--max-lost N] [--timeout S] [-- COMMAND ...]
//
// The credentials come from FILE ("-" is standard input), never from the command line: lines
// "name=value" with the names admin_user and admin_password (the policy store's administrator
// account) and, for XAUTH, xauth_user and xauth_password (without them the connection's stored
// XAUTH answers are used). A COMMAND after "--" runs while the tunnel is up, after the ping.
//
// The steps: initialise, log on (the control library starts the IKE service in this process and
// imports the start-up file), connect, wait for the connected callback, ping, statistics,
// disconnect, log out, uninitialise. Each step is printed. SIGTERM or SIGINT during a step ends
// the run through the disconnect and the log-out. Exit status 0 only when every step passed and
// the ping went through; 1 otherwise, 2 for a usage error.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvconnect/names.h"

// Drives one connection attempt as a straight sequence in main, folding the result of each step
// into one flag that becomes the exit status. The control library reports progress through
// OnConnectionState, which stores the latest state under g_lock and wakes WaitForConnected.
// Signals only set g_stop; the waiting loops poll it and main tests it between steps, so an
// interrupted run still reaches its clean-up calls. Ping and the user's command both go through
// Run, which starts a child process and can capture its output. Credentials are held as UTF-16 and
// overwritten once they are no longer needed.
extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: kvconnect --connection NAME --credentials FILE [--ping ADDRESS] [--count N]\n"
    "                 [--interval SECONDS] [--max-lost N] [--timeout SECONDS] [-- COMMAND ...]\n"
    "Connects the stored secure connection NAME through the control library, pings ADDRESS through\n"
    "the tunnel, prints the statistics and disconnects. FILE (\"-\": standard input) holds lines\n"
    "admin_user=..., admin_password=... and, for XAUTH, xauth_user=..., xauth_password=....\n"
    "  --count N         echo requests to send (default 5)\n"
    "  --interval S      seconds between them (default 1; below 0.2 needs root)\n"
    "  --max-lost N      replies that may be missing (default: all but one)\n"
    "  --timeout S       seconds to wait for the connection (default 90)\n"
    "  -- COMMAND ...    a command run while the tunnel is up, after the ping\n";

// A flag of this type is about all a signal handler may portably write; locking, printing or
// notifying g_changed there would not be async-signal-safe. Code that waits must therefore poll
// it.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The connection state as the callbacks report it.
std::mutex g_lock;
std::condition_variable g_changed;
// Guarded by g_lock; -1 until the first callback arrives. It holds just the latest state, not a
// queue of them.
int g_lastReported = -1;

// The lock covers only the store. Printing and notifying happen after it is released, so a woken
// waiter can take the lock at once and is not held up by output.
void OnConnectionState(int state) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lastReported = state;
  }
  std::printf("kvconnect: callback: connection state %d (%s)\n", state, ConnectionStateName(state));
  std::fflush(stdout);
  g_changed.notify_all();
}

void Wipe(std::string& text) {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead ones.
  // The zeroing has to come before clear(), which sets the size to 0 and would leave the loop
  // nothing to do.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}
void Wipe(std::u16string& text) {
  volatile char16_t* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// UTF-8 to UTF-16; a byte that starts no valid sequence stands for itself.
std::u16string Utf16(const std::string& text) {
  std::u16string wide;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a continuation byte (0x80 to 0xBF) or 0xF8 and above.
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    // Keeps the lead byte's payload bits; each continuation byte then adds six more. For E2 82 AC:
    // 0x02, then 0x82, then 0x20AC, the euro sign.
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
    // below from reading past the end.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code that needs each length, indexed by length, so overlong forms are refused:
    // C0 AF decodes to 0x2F, which is below the 0x80 required of two bytes.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      // Only this one byte is consumed, and the next turn looks at the following byte afresh. A
      // lone 0xE9 thus becomes U+00E9, as in Latin-1 text.
      wide.push_back(lead);
      ++i;
      continue;
    }
    // Codes above 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper bits
    // 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return wide;
}

// The destructor overwrites all four strings on every return from main, early error returns
// included. xauth is set only when both XAUTH entries were read, and it selects the connect call.
struct Credentials {
  std::u16string adminUser, adminPassword, xauthUser, xauthPassword;
  bool xauth = false;
  ~Credentials() {
    Wipe(adminUser);
    Wipe(adminPassword);
    Wipe(xauthUser);
    Wipe(xauthPassword);
  }
};

// Reads "name=value" lines; an unknown name or a missing administrator entry is an error.
bool ReadCredentials(const std::string& path, Credentials& credentials, std::string& error) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) {
      error = "cannot read the credentials file " + path;
      return false;
    }
    in = &file;
  }
  // Presence is tracked apart from the values, so an entry with an empty value ("xauth_user=")
  // still counts as given.
  bool haveUser = false, havePassword = false, haveXauthUser = false, haveXauthPassword = false;
  for (std::string line; std::getline(*in, line);) {
    // A file with CRLF line ends would otherwise leave a carriage return at the end of each value,
    // passwords included.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=' only, so a value may contain more of them: "admin_password=a=b"
    // gives "a=b". Spaces are kept on both sides, and a repeated name overwrites the earlier
    // value.
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      // The message leaves out the line's text, since a malformed line may hold a password.
      Wipe(line);
      error = "a credentials line without '='";
      return false;
    }
    const std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (name == "admin_user") {
      credentials.adminUser = Utf16(value);
      haveUser = true;
    } else if (name == "admin_password") {
      credentials.adminPassword = Utf16(value);
      havePassword = true;
    } else if (name == "xauth_user") {
      credentials.xauthUser = Utf16(value);
      haveXauthUser = true;
    } else if (name == "xauth_password") {
      credentials.xauthPassword = Utf16(value);
      haveXauthPassword = true;
    } else {
      Wipe(value);
      Wipe(line);
      error = "unknown credentials entry " + name;
      return false;
    }
    Wipe(value);
    Wipe(line);
  }
  if (!haveUser || !havePassword) {
    error = "the credentials lack admin_user or admin_password";
    return false;
  }
  if (haveXauthUser != haveXauthPassword) {
    error = "the credentials give only one of xauth_user and xauth_password";
    return false;
  }
  // Both XAUTH flags are equal by now, so either one tells whether the pair was given.
  credentials.xauth = haveXauthUser;
  return true;
}

struct Options {
  std::string connection;
  std::string credentials;
  std::string pingAddress;
  int count = 5;
  // Kept as text because it is handed to ping unchanged; ParseOptions only checks its characters.
  std::string interval = "1";
  // A negative value means not given; ParseOptions then derives it from count.
  int maxLost = -1;
  int timeoutSeconds = 90;
  std::vector<std::string> command;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last matches no branch below and ends in the usage
    // error.
    const bool hasValue = i + 1 < argc;
    if (arg == "--") {
      // Everything after "--" belongs to the command, even words that look like options of this
      // program.
      for (++i; i < argc; ++i) options.command.emplace_back(argv[i]);
      break;
    }
    if (arg == "--connection" && hasValue) {
      options.connection = argv[++i];
    } else if (arg == "--credentials" && hasValue) {
      options.credentials = argv[++i];
    } else if (arg == "--ping" && hasValue) {
      options.pingAddress = argv[++i];
    } else if (arg == "--count" && hasValue) {
      options.count = std::atoi(argv[++i]);
    } else if (arg == "--interval" && hasValue) {
      options.interval = argv[++i];
    } else if (arg == "--max-lost" && hasValue) {
      options.maxLost = std::atoi(argv[++i]);
    } else if (arg == "--timeout" && hasValue) {
      options.timeoutSeconds = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  // Done after the loop so that the order of --count and --max-lost does not matter. With the
  // default count of 5 this allows 4 lost, so a single reply is enough.
  if (options.maxLost < 0) options.maxLost = options.count - 1;
  // atoi turns text that is no number into 0, which the tests for count and timeout reject here.
  return !options.connection.empty() && !options.credentials.empty() && options.count > 0 &&
         options.timeoutSeconds > 0 && options.interval.find_first_not_of("0123456789.") == std::string::npos;
}

void Step(const char* text) {
  std::printf("kvconnect: %s\n", text);
  std::fflush(stdout);
}

bool Check(const char* what, KVResult result) {
  std::printf("kvconnect: %s: %d (%s)\n", what, static_cast<int>(result), ResultName(result));
  std::fflush(stdout);
  return result == KV_OK;
}

// Waits until the tunnel is up (true), failed, the time is up or a signal came (false).
bool WaitForConnected(int timeoutSeconds) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::unique_lock<std::mutex> hold(g_lock);
  while (!g_stop) {
    // The state is tested before any waiting, so a callback that came before this function was
    // entered is not missed. It is also tested before the deadline, so a connection reported just
    // in time still counts.
    if (g_lastReported == KV_CONN_CONNECTED) return true;
    if (g_lastReported == KV_CONN_FAILED) {
      std::printf("kvconnect: the connection failed\n");
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::printf("kvconnect: no connection within %d s\n", timeoutSeconds);
      return false;
    }
    // The wait is bounded because the signal handler cannot notify g_changed: g_stop and the
    // deadline are looked at again at least about every 200 ms.
    g_changed.wait_for(hold, std::chrono::milliseconds(200));
  }
  std::printf("kvconnect: stopped by a signal while connecting\n");
  return false;
}

// Runs the program with its output passed through; its exit status, or -1 when it did not run
// or was ended by a signal. A signal to us ends the child too. The output is also kept in text
// when asked for.
int Run(const std::vector<std::string>& words, std::string* text = nullptr) {
  std::vector<char*> argv;
  // posix_spawnp takes pointers to writable strings, so argv points into this copy, which must
  // stay unchanged and alive until the spawn.
  std::vector<std::string> copy = words;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without a text to fill, no pipe is made and the child simply inherits our stdout. With one,
  // only its stdout goes through the pipe; stderr is inherited either way.
  if (text != nullptr) {
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  }
  pid_t pid = -1;
  // Looks the program up in PATH and returns the error number itself, which is why strerror gets
  // spawned and not errno.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go, or the reader would never see the end of the output and
  // the join below would hang.
  if (text != nullptr) close(pipeFds[1]);
  if (spawned != 0) {
    if (text != nullptr) close(pipeFds[0]);
    std::printf("kvconnect: %s did not start: %s\n", argv[0], std::strerror(spawned));
    return -1;
  }
  std::thread reader;
  if (text != nullptr) {
    // Drains the pipe while this thread polls for the exit. Without it, a child with much output
    // would fill the pipe, block in its write and never end. The thread owns the read end and
    // closes it.
    reader = std::thread([fd = pipeFds[0], text] {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text->append(buffer, static_cast<std::size_t>(n));
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
      }
      close(fd);
    });
  }
  int status = 0;
  bool signalled = false;
  // Polls every 50 ms instead of blocking, so that g_stop is noticed while the child runs. SIGTERM
  // is sent once, and the loop goes on until the child has really ended.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (g_stop && !signalled) {
      kill(pid, SIGTERM);
      signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The reader appends to text from its own thread, so the caller may use text only after this
  // join.
  if (reader.joinable()) reader.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ping's summary: "N packets transmitted, M received"; false when it is missing.
bool PingCounts(const std::string& output, int& transmitted, int& received) {
  const auto at = output.find(" packets transmitted, ");
  if (at == std::string::npos) return false;
  // Steps back from the marker to the start of its line, where the first number stands. From "5
  // packets transmitted, 4 received, ..." the scan takes 5 and 4.
  auto start = output.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return std::sscanf(output.c_str() + start, "%d packets transmitted, %d received", &transmitted, &received) == 2;
}

bool Ping(const Options& options) {
  std::printf("kvconnect: ping %s through the tunnel (%d requests, %s s apart, at most %d lost)\n",
              options.pingAddress.c_str(), options.count, options.interval.c_str(), options.maxLost);
  std::fflush(stdout);
  std::string output;
  // -n skips name look-ups, -q leaves out the line per reply, and -W 2 limits the wait for a reply
  // to two seconds. The captured output is what PingCounts reads.
  const int status = Run({"ping", "-n", "-q", "-c", std::to_string(options.count), "-i", options.interval, "-W", "2",
                          options.pingAddress},
                         &output);
  int transmitted = 0, received = 0;
  if (!PingCounts(output, transmitted, received)) {
    std::printf("kvconnect: ping gave no summary (exit status %d)\n", status);
    return false;
  }
  const int lost = transmitted - received;
  // Judged by the counts, not by ping's exit status. With 5 requests and --max-lost 1, 4 replies
  // pass and 3 fail. At least one reply is required even if --max-lost would allow none, and a
  // ping cut short by a signal fails because it sent fewer than asked.
  const bool passed = received > 0 && lost <= options.maxLost && transmitted == options.count;
  std::printf("kvconnect: ping: %d sent, %d received, %d lost: %s\n", transmitted, received, lost,
              passed ? "passed" : "failed");
  return passed;
}

bool PrintStatistics() {
  std::uint64_t secureIn = 0, secureOut = 0, clearIn = 0, clearOut = 0;
  const KVResult result = KVGetStatistics(&secureIn, &secureOut, &clearIn, &clearOut);
  if (!Check("KVGetStatistics", result)) return false;
  std::printf("kvconnect: statistics: secure incoming %llu, secure outgoing %llu, unsecure incoming %llu, "
              "unsecure outgoing %llu packets\n",
              static_cast<unsigned long long>(secureIn), static_cast<unsigned long long>(secureOut),
              static_cast<unsigned long long>(clearIn), static_cast<unsigned long long>(clearOut));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Credentials credentials;
  std::string error;
  if (!ReadCredentials(options.credentials, credentials, error)) {
    std::fprintf(stderr, "kvconnect: %s\n", error.c_str());
    return 2;
  }
  // Installed only after the credentials are read, so until then an interrupt ends the program at
  // once, for example while it waits on standard input.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // Later steps put their call to the left of "&& passed", so each still runs, and is reported,
  // after an earlier failure.
  bool passed = true;
  Step("initialise");
  if (!Check("KVInitialize", KVInitialize())) return 1;
  KVRegisterConnectionCallback(OnConnectionState);

  Step("log on to the policy store (starts the IKE service, imports the start-up file)");
  // g_stop is tested first: a signal during the initialisation skips the log-on, and the run goes
  // straight to the uninitialise step as failed.
  const bool loggedOn = !g_stop && Check("KVLoginPolicyStore", KVLoginPolicyStore(credentials.adminUser.c_str(),
                                                                                   credentials.adminPassword.c_str()));
  Wipe(credentials.adminPassword);
  bool connected = false;
  if (loggedOn) {
    KVSessionStatus session = 0;
    KVPolicyStoreSessionStatus(&session);
    std::printf("kvconnect: policy store session status %d\n", static_cast<int>(session));
    KVResetStatistics();
    const std::u16string name = Utf16(options.connection);
    std::printf("kvconnect: connect %s%s\n", options.connection.c_str(), credentials.xauth ? " with XAUTH" : "");
    std::fflush(stdout);
    // Taken before the request, so the printed time includes the connect call itself and not just
    // the wait for the callback.
    const auto started = std::chrono::steady_clock::now();
    const KVResult result =
        credentials.xauth ? KVConnectToTunnelXAUTH(name.c_str(), credentials.xauthUser.c_str(),
                                                   credentials.xauthPassword.c_str())
                          : KVConnectToTunnel(name.c_str());
    Wipe(credentials.xauthPassword);
    if (Check(credentials.xauth ? "KVConnectToTunnelXAUTH" : "KVConnectToTunnel", result)) {
      // The request itself is reported at once; the set-up's progress comes with the polls.
      KVConnectionState requested = 0;
      KVConnectionStatus(&requested);
      std::printf("kvconnect: connection status %d after the request\n", static_cast<int>(requested));
      if (requested != KV_CONN_REQUESTED && requested != KV_CONN_CONNECTED) passed = false;
      Step("wait for the connected callback");
      connected = WaitForConnected(options.timeoutSeconds);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (connected) std::printf("kvconnect: connected after %.1f s\n", seconds);
    }
    // Also turns the result to failed when the connect call was refused, since connected is then
    // still false.
    passed = connected && passed;
    if (connected && !options.pingAddress.empty() && !g_stop) passed = Ping(options) && passed;
    if (connected && !options.command.empty() && !g_stop) {
      std::printf("kvconnect: run %s while the tunnel is up\n", options.command[0].c_str());
      std::fflush(stdout);
      const int status = Run(options.command);
      std::printf("kvconnect: %s ended with %d\n", options.command[0].c_str(), status);
      passed = status == 0 && passed;
    }
    // Has to come before the disconnect to show the counters while the tunnel is up. Unlike the
    // ping and the command, it is not skipped after a signal.
    if (connected) passed = PrintStatistics() && passed;
    KVConnectionState state = 0;
    KVConnectionStatus(&state);
    // A state other than idle covers an attempt still under way after a timeout or a signal. The
    // test of connected covers a tunnel that has gone idle by itself since; the disconnect is then
    // still tried.
    if (state != KV_CONN_IDLE || connected) {
      Step("disconnect");
      const KVResult disconnect = KVDisconnect();
      // A connect that already failed has nothing to disconnect.
      if (disconnect != KV_ERR_NOT_CONNECTED) passed = Check("KVDisconnect", disconnect) && passed;
      KVConnectionStatus(&state);
      std::printf("kvconnect: connection status %d after the disconnect\n", static_cast<int>(state));
      if (state != KV_CONN_IDLE) passed = false;
    }
    Step("log out of the policy store (stops the IKE service)");
    passed = Check("KVLogoutPolicyStore", KVLogoutPolicyStore()) && passed;
  } else {
    passed = false;
  }
  // Removes the callback before the library is shut down. This and the uninitialise step run
  // whether or not the log-on succeeded, while the log-out belongs to a successful log-on only.
  KVRegisterConnectionCallback(nullptr);
  Step("uninitialise");
  passed = Check("KVUninitialize", KVUninitialize()) && passed;
  std::printf("kvconnect: %s\n", passed ? "passed" : "failed");
  return passed ? 0 : 1;
}
