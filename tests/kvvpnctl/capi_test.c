/* The control library through its exported interface, as a C application uses it. One scenario
 * per run, named by the first argument; the harness (capi_harness_test.cpp) runs each in a network
 * namespace of its own beside a device host, with the files it names beside this program:
 *   second         KVInitialize in a second process: exits 0 when it gives KV_ERR_SYSTEM
 *   basic          the states before any log-on, the argument checks and the instance check
 *   logon          the busy flag under concurrent calls, the logged-on states and statistics
 *   nodefault      a log-on without "VPNClientDefault.xml": state 3 and what it admits
 *   groupwritable  a group-writable "VPNClientStartup.xml": refused, then imported once fixed
 *   refusedfile    a "VPNClientStartup.xml" the store refuses: reported, then imported once fixed
 *   tunnel         (scripted tunnel build) connect, the status thread's states and callbacks
 *   lan            (delivered build, beside kvfl on a wire link) the statistics of pings to the
 *                  address KVCTL_TEST_PEER, which cross the engine in the clear, and their reset;
 *                  then, given its process id in KVCTL_TEST_ENGINE_PID, the engine's host killed
 *   realtunnel NAME  (delivered build) a real tunnel to a gateway that a real-tunnel test
 *                  provides: connect NAME (requested), the connected callback within
 *                  KVCTL_TEST_CONNECT_SECONDS (default 60), the shell command KVCTL_TEST_WHILE_CONNECTED
 *                  when set (a ping through the tunnel, say; it must succeed), then a disconnect that
 *                  leaves the connection idle with nothing more reported, and the log-out. The XAUTH
 *                  user name and password are the two lines of the file KVCTL_TEST_XAUTH_FILE when
 *                  set, else the connection's stored ones.
 * The policy store's account is KVCTL_TEST_USER / KVCTL_TEST_PASSWORD from the environment. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kvvpnctl/kvvpnctl.h"

extern char** environ;

static int g_failures = 0;

#define CHECK_EQ(actual, expected)                                                                   \
  do {                                                                                               \
    long long got_ = (long long)(actual), want_ = (long long)(expected);                             \
    if (got_ != want_) {                                                                             \
      fprintf(stderr, "%s:%d: %s gave %lld, expected %lld\n", __FILE__, __LINE__, #actual, got_, want_); \
      ++g_failures;                                                                                  \
    }                                                                                                \
  } while (0)

#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                                \
    }                                                                              \
  } while (0)

/* ---- small helpers ---- */

static char16_t g_user[300], g_password[300];

static void Widen(char16_t* out, size_t size, const char* text) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < size; ++i) out[i] = (unsigned char)text[i];
  out[i] = 0;
}

/* count copies of the character c, then the terminator */
static char16_t* Repeat(char16_t* out, char16_t c, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = c;
  out[count] = 0;
  return out;
}

static void SleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static KVSessionStatus Session(void) {
  KVSessionStatus s = -1;
  CHECK_EQ(KVPolicyStoreSessionStatus(&s), KV_OK);
  return s;
}

static KVConnectionState Connection(void) {
  KVConnectionState s = -1;
  CHECK_EQ(KVConnectionStatus(&s), KV_OK);
  return s;
}

static KVResult Statistics(uint64_t v[4]) { return KVGetStatistics(&v[0], &v[1], &v[2], &v[3]); }

static KVResult Login(void) { return KVLoginPolicyStore(g_user, g_password); }

/* The folder of this program, with a trailing slash. */
static void ProgramFolder(char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = 0;
  char* slash = strrchr(out, '/');
  if (slash != NULL) slash[1] = 0;
}

/* ---- the callback's record ---- */

static pthread_mutex_t g_seenLock = PTHREAD_MUTEX_INITIALIZER;
static int g_seen[256];
static int g_seenCount = 0;

static void Record(int state) {
  pthread_mutex_lock(&g_seenLock);
  if (g_seenCount < 256) g_seen[g_seenCount++] = state;
  pthread_mutex_unlock(&g_seenLock);
}

static int SeenCount(void) {
  pthread_mutex_lock(&g_seenLock);
  int n = g_seenCount;
  pthread_mutex_unlock(&g_seenLock);
  return n;
}

static int SeenAt(int i) {
  pthread_mutex_lock(&g_seenLock);
  int s = i < g_seenCount ? g_seen[i] : -1;
  pthread_mutex_unlock(&g_seenLock);
  return s;
}

static void ForgetSeen(void) {
  pthread_mutex_lock(&g_seenLock);
  g_seenCount = 0;
  pthread_mutex_unlock(&g_seenLock);
}

/* Callbacks run on threads of their own, possibly out of order: whether the state was seen. */
static int WaitSeen(int state, long ms) {
  for (long waited = 0; waited <= ms; waited += 10) {
    for (int i = 0; i < SeenCount(); ++i)
      if (SeenAt(i) == state) return 1;
    SleepMs(10);
  }
  return 0;
}

static int WaitConnection(KVConnectionState state, long ms) {
  for (long waited = 0; waited <= ms; waited += 10) {
    if (Connection() == state) return 1;
    SleepMs(10);
  }
  return 0;
}

/* ---- the admission table ---- */

enum { KIND_INIT, KIND_UNINIT, KIND_LOGIN, KIND_LOGOUT, KIND_CONNECT, KIND_XAUTH, KIND_DISCONNECT, KIND_GET, KIND_RESET };
static const char* const kKindNames[] = {"initialise", "uninitialise", "log on", "log out", "connect",
                                         "connect XAUTH", "disconnect", "read statistics", "reset statistics"};
/* By request kind, by library state 0 to 8. */
static const KVResult kAdmission[9][9] = {
    {0, 17, 17, 17, 17, 17, 17, 17, 17}, {18, 0, 0, 0, 0, 12, 12, 12, 12}, {18, 0, 0, 0, 0, 12, 12, 12, 12},
    {18, 0, 13, 0, 13, 0, 16, 0, 16},    {18, 0, 13, 0, 0, 0, 16, 0, 16},  {18, 0, 13, 0, 0, 0, 16, 0, 16},
    {18, 0, 13, 0, 0, 15, 0, 15, 0},     {18, 0, 13, 0, 0, 0, 0, 0, 0},    {18, 0, 13, 0, 0, 0, 0, 0, 0},
};

static KVResult Request(int kind) {
  static const char16_t name[] = u"NoSuchConnection";
  uint64_t v[4];
  switch (kind) {
    case KIND_INIT: return KVInitialize();
    case KIND_UNINIT: return KVUninitialize();
    case KIND_LOGIN: return Login();
    case KIND_LOGOUT: return KVLogoutPolicyStore();
    case KIND_CONNECT: return KVConnectToTunnel(name);
    case KIND_XAUTH: return KVConnectToTunnelXAUTH(name, u"alice", u"secret");
    case KIND_DISCONNECT: return KVDisconnect();
    case KIND_GET: return Statistics(v);
    default: return KVResetStatistics();
  }
}

/* Every request that the table refuses in this state is refused with its result and changes
 * nothing. Uninitialising a logged-on library is no refusal (it logs out first), and a logged-on
 * log-out disconnects: those rows are shown by the scenarios. */
static void CheckRefusals(int state, KVSessionStatus session, KVConnectionState connection) {
  for (int kind = KIND_INIT; kind <= KIND_RESET; ++kind) {
    const KVResult expected = kAdmission[kind][state];
    if (expected == 0) continue;
    if (kind == KIND_UNINIT && expected == KV_ERR_LOGGED_IN) continue;
    if (kind == KIND_LOGOUT && expected == KV_ERR_CONNECTED) continue;
    const KVResult got = Request(kind);
    if (got != expected) {
      fprintf(stderr, "state %d, %s: %d, expected %d\n", state, kKindNames[kind], (int)got, (int)expected);
      ++g_failures;
    }
    CHECK_EQ(Session(), session);
    CHECK_EQ(Connection(), connection);
  }
}

/* ---- the scenarios ---- */

static int Second(void) { return KVInitialize() == KV_ERR_SYSTEM ? 0 : 1; }

/* Runs this program again as "second"; its exit status. */
static int RunSecondProcess(void) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  char* argv[] = {path, "second", NULL};
  pid_t pid = 0;
  if (posix_spawn(&pid, path, NULL, NULL, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ParameterRow {
  const char* name;
  int kind; /* KIND_LOGIN, KIND_CONNECT or KIND_XAUTH */
  const char16_t* first;
  const char16_t* second;
  const char16_t* third;
  KVResult expected; /* 18: the arguments passed and the uninitialised library refused it */
};

static void CheckParameters(void) {
  static char16_t c64[70], c65[70], c255[300], c256[300], c257[300], e32[40], e33[40], longComma[300];
  Repeat(c64, u'u', 64);
  Repeat(c65, u'u', 65);
  Repeat(c255, u'x', 255);
  Repeat(c256, u'x', 256);
  Repeat(c257, u'x', 257);
  Repeat(e32, 0x00E9, 32); /* 64 bytes of UTF-8 */
  Repeat(e33, 0x00E9, 33); /* 66 bytes */
  Repeat(longComma, u',', 257);
  static const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  static const char16_t c1[] = {u'L', u'a', u'b', 0x85, u'1', 0};
  const struct ParameterRow rows[] = {
      {"null user", KIND_LOGIN, NULL, u"pw", NULL, KV_ERR_NULL_PARAMETER},
      {"null password", KIND_LOGIN, u"admin", NULL, NULL, KV_ERR_NULL_PARAMETER},
      {"empty user before a null password", KIND_LOGIN, u"", NULL, NULL, KV_ERR_USER_EMPTY},
      {"empty password", KIND_LOGIN, u"admin", u"", NULL, KV_ERR_PASSWORD_EMPTY},
      {"user of 64", KIND_LOGIN, c64, u"pw", NULL, KV_ERR_NOT_INITIALIZED},
      {"user of 65", KIND_LOGIN, c65, u"pw", NULL, KV_ERR_USER_TOO_LONG},
      {"user of 64 UTF-8 bytes", KIND_LOGIN, e32, u"pw", NULL, KV_ERR_NOT_INITIALIZED},
      {"user of 66 UTF-8 bytes", KIND_LOGIN, e33, u"pw", NULL, KV_ERR_USER_TOO_LONG},
      {"user of 257", KIND_LOGIN, c257, u"pw", NULL, KV_ERR_USER_TOO_LONG},
      {"password of 64", KIND_LOGIN, u"admin", c64, NULL, KV_ERR_NOT_INITIALIZED},
      {"password of 65", KIND_LOGIN, u"admin", c65, NULL, KV_ERR_PASSWORD_TOO_LONG},
      {"password of 66 UTF-8 bytes", KIND_LOGIN, u"admin", e33, NULL, KV_ERR_PASSWORD_TOO_LONG},
      {"user with a comma", KIND_LOGIN, u"ad,min", u"pw", NULL, KV_ERR_USER_INVALID},
      {"user with a lone surrogate", KIND_LOGIN, lone, u"pw", NULL, KV_ERR_USER_INVALID},
      {"password with a bar", KIND_LOGIN, u"admin", u"p|w", NULL, KV_ERR_PASSWORD_INVALID},
      {"null connection", KIND_CONNECT, NULL, NULL, NULL, KV_ERR_NULL_PARAMETER},
      {"empty connection", KIND_CONNECT, u"", NULL, NULL, KV_ERR_CONNECTION_EMPTY},
      /* Connection names: the policy store's rule (64 bytes of UTF-8, no control character,
       * ':' or '_'). */
      {"connection of 64", KIND_CONNECT, c64, NULL, NULL, KV_ERR_NOT_INITIALIZED},
      {"connection of 65", KIND_CONNECT, c65, NULL, NULL, KV_ERR_CONNECTION_TOO_LONG},
      {"connection of 64 UTF-8 bytes", KIND_CONNECT, e32, NULL, NULL, KV_ERR_NOT_INITIALIZED},
      {"connection of 66 UTF-8 bytes", KIND_CONNECT, e33, NULL, NULL, KV_ERR_CONNECTION_TOO_LONG},
      {"connection of 257", KIND_CONNECT, c257, NULL, NULL, KV_ERR_CONNECTION_TOO_LONG},
      {"length before characters", KIND_CONNECT, longComma, NULL, NULL, KV_ERR_CONNECTION_TOO_LONG},
      {"connection with the store's characters", KIND_CONNECT, u"R&D <1> \"q\" 'a', \\/*?|", NULL, NULL,
       KV_ERR_NOT_INITIALIZED},
      {"connection with a colon", KIND_CONNECT, u"Lab:1", NULL, NULL, KV_ERR_CONNECTION_INVALID},
      {"connection with an underscore", KIND_CONNECT, u"Lab_1", NULL, NULL, KV_ERR_CONNECTION_INVALID},
      {"connection with a tab", KIND_CONNECT, u"Lab\t1", NULL, NULL, KV_ERR_CONNECTION_INVALID},
      {"connection with a C1 control", KIND_CONNECT, c1, NULL, NULL, KV_ERR_CONNECTION_INVALID},
      {"connection with a lone surrogate", KIND_CONNECT, lone, NULL, NULL, KV_ERR_CONNECTION_INVALID},
      {"xauth: empty connection first", KIND_XAUTH, u"", NULL, NULL, KV_ERR_CONNECTION_EMPTY},
      {"xauth: connection with an underscore", KIND_XAUTH, u"Lab_1", u"alice", u"pw", KV_ERR_CONNECTION_INVALID},
      {"xauth: null user", KIND_XAUTH, u"Lab", NULL, u"pw", KV_ERR_NULL_PARAMETER},
      {"xauth: empty user", KIND_XAUTH, u"Lab", u"", u"pw", KV_ERR_USER_EMPTY},
      {"xauth: user of 255", KIND_XAUTH, u"Lab", c255, u"pw", KV_ERR_NOT_INITIALIZED},
      {"xauth: user of 256", KIND_XAUTH, u"Lab", c256, u"pw", KV_ERR_USER_TOO_LONG},
      {"xauth: user with an asterisk", KIND_XAUTH, u"Lab", u"a*", u"pw", KV_ERR_USER_INVALID},
      {"xauth: empty password", KIND_XAUTH, u"Lab", u"alice", u"", KV_ERR_PASSWORD_EMPTY},
      {"xauth: password of 255", KIND_XAUTH, u"Lab", u"alice", c255, KV_ERR_NOT_INITIALIZED},
      {"xauth: password of 256", KIND_XAUTH, u"Lab", u"alice", c256, KV_ERR_PASSWORD_TOO_LONG},
      {"xauth: password with a question sign", KIND_XAUTH, u"Lab", u"alice", u"pw?", KV_ERR_PASSWORD_INVALID},
      {"xauth: null password", KIND_XAUTH, u"Lab", u"alice", NULL, KV_ERR_NULL_PARAMETER},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const struct ParameterRow* row = &rows[i];
    KVResult got = row->kind == KIND_LOGIN     ? KVLoginPolicyStore(row->first, row->second)
                   : row->kind == KIND_CONNECT ? KVConnectToTunnel(row->first)
                                               : KVConnectToTunnelXAUTH(row->first, row->second, row->third);
    if (got != row->expected) {
      fprintf(stderr, "parameters, %s: %d, expected %d\n", row->name, (int)got, (int)row->expected);
      ++g_failures;
    }
  }
}

static int Basic(void) {
  /* Before KVInitialize: every request refused with 18; the reads answer. */
  CheckRefusals(0, KV_SESSION_NONE, KV_CONN_IDLE);
  CHECK_EQ(KVUninitialize(), KV_ERR_NOT_INITIALIZED);
  CHECK_EQ(KVPolicyStoreSessionStatus(NULL), KV_ERR_NULL_PARAMETER);
  CHECK_EQ(KVConnectionStatus(NULL), KV_ERR_NULL_PARAMETER);
  CHECK_EQ(KVRegisterConnectionCallback(Record), KV_OK);
  CHECK_EQ(KVRegisterConnectionCallback(NULL), KV_OK);
  CheckParameters();

  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(Session(), KV_SESSION_NONE);
  CheckRefusals(2, KV_SESSION_NONE, KV_CONN_IDLE);
  CHECK_EQ(RunSecondProcess(), 0);
  /* The instance lock stays with this process after its KVUninitialize, and this process may
   * initialise again. */
  CHECK_EQ(KVUninitialize(), KV_OK);
  CHECK_EQ(RunSecondProcess(), 0);
  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(KVUninitialize(), KV_OK);
  CheckRefusals(0, KV_SESSION_NONE, KV_CONN_IDLE);
  return g_failures;
}

/* Results that a second thread got while the first logged on. */
static volatile int g_loginDone = 0;
static int g_busySeen = 0, g_otherSeen = 0;

static void* Contend(void* unused) {
  (void)unused;
  while (!g_loginDone) {
    KVResult a = KVInitialize();
    KVResult b = KVDisconnect();
    if (a == KV_ERR_BUSY && b == KV_ERR_BUSY) ++g_busySeen;
    else if (!((a == KV_ERR_INITIALIZED || a == KV_ERR_BUSY) && (b == KV_ERR_NOT_LOGGED_IN || b == KV_ERR_BUSY ||
                                                                  b == KV_ERR_NOT_CONNECTED)))
      ++g_otherSeen;
    SleepMs(2);
  }
  return NULL;
}

static int Logon(void) {
  uint64_t before[4], after[4];
  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(KVRegisterConnectionCallback(Record), KV_OK);
  pthread_t contender;
  CHECK_EQ(pthread_create(&contender, NULL, Contend, NULL), 0);
  CHECK_EQ(Login(), KV_OK);
  g_loginDone = 1;
  pthread_join(contender, NULL);
  CHECK(g_busySeen > 0);
  CHECK_EQ(g_otherSeen, 0);

  CHECK_EQ(Session(), KV_SESSION_LOGGED_ON);
  CheckRefusals(5, KV_SESSION_LOGGED_ON, KV_CONN_IDLE);
  CHECK_EQ(KVGetStatistics(NULL, &before[1], &before[2], &before[3]), KV_ERR_NULL_PARAMETER);
  CHECK_EQ(KVGetStatistics(&before[0], &before[1], &before[2], NULL), KV_ERR_NULL_PARAMETER);
  /* The baseline: the totals since load, then after a reset only what came since. */
  CHECK_EQ(Statistics(before), KV_OK);
  CHECK_EQ(KVResetStatistics(), KV_OK);
  CHECK_EQ(Statistics(after), KV_OK);
  for (int i = 0; i < 4; ++i) CHECK(after[i] <= 8);

  /* A connection the store does not hold: admitted, failed, reported to the callback. */
  CHECK_EQ(KVConnectToTunnel(u"NoSuchConnection"), KV_ERR_SYSTEM);
  CHECK_EQ(Connection(), KV_CONN_FAILED);
  CHECK(WaitSeen(KV_CONN_FAILED, 2000));
  CheckRefusals(7, KV_SESSION_LOGGED_ON, KV_CONN_FAILED);
  CHECK_EQ(Statistics(after), KV_OK);

  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(Session(), KV_SESSION_NONE);
  CheckRefusals(2, KV_SESSION_NONE, KV_CONN_FAILED);
  CHECK_EQ(KVUninitialize(), KV_OK);
  return g_failures;
}

static int NoDefault(void) {
  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(KVRegisterConnectionCallback(Record), KV_OK);
  CHECK_EQ(Login(), KV_ERR_SYSTEM);
  CHECK_EQ(Session(), KV_SESSION_LOGGING_ON);
  CheckRefusals(3, KV_SESSION_LOGGING_ON, KV_CONN_IDLE);
  /* State 3 admits a connect: the store is reached and has no such connection. */
  CHECK_EQ(KVConnectToTunnel(u"NoSuchConnection"), KV_ERR_SYSTEM);
  CHECK_EQ(Connection(), KV_CONN_FAILED);
  CHECK(WaitSeen(KV_CONN_FAILED, 2000));
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(Session(), KV_SESSION_NONE);
  CHECK_EQ(KVUninitialize(), KV_OK);
  return g_failures;
}

static void WriteStates(const char* states) {
  const char* path = getenv("KVCTL_TEST_STATES");
  FILE* file = path != NULL ? fopen(path, "w") : NULL;
  if (file == NULL) {
    fprintf(stderr, "cannot write the scripted states\n");
    ++g_failures;
    return;
  }
  fprintf(file, "%s\n", states);
  fclose(file);
}

static int PollLines(int counts[2], int first, int second) {
  const char* path = getenv("KVCTL_TEST_POLL_LOG");
  FILE* file = path != NULL ? fopen(path, "r") : NULL;
  int lines = 0, state = 0;
  counts[0] = counts[1] = 0;
  if (file == NULL) return 0;
  while (fscanf(file, "%d", &state) == 1) {
    ++lines;
    if (state == first) ++counts[0];
    else if (state == second) ++counts[1];
  }
  fclose(file);
  return lines;
}

static void ForgetPolls(void) {
  const char* path = getenv("KVCTL_TEST_POLL_LOG");
  if (path != NULL) fclose(fopen(path, "w"));
}

/* Waits until the polls stop (no new one for 75 periods of 20 ms); their number. */
static int WaitPollsStop(void) {
  int counts[2];
  int last = -1, same = 0;
  for (int i = 0; i < 1500 && same < 75; ++i) {
    SleepMs(20);
    const int now = PollLines(counts, 0, 0);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

static int GroupWritable(void) {
  char startup[4200];
  ProgramFolder(startup, 4096);
  strcat(startup, "VPNClientStartup.xml");
  CHECK_EQ(KVInitialize(), KV_OK);
  WriteStates("1");
  CHECK_EQ(Login(), KV_ERR_SYSTEM);
  CHECK_EQ(Session(), KV_SESSION_LOGGING_ON);
  /* The refused file's connection did not reach the store. */
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_ERR_SYSTEM);
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  /* Writable by its owner alone, it is imported at the next log-on. */
  CHECK_EQ(chmod(startup, 0600), 0);
  CHECK_EQ(Login(), KV_OK);
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
  CHECK(WaitConnection(KV_CONN_CONNECTED, 5000));
  CHECK_EQ(KVDisconnect(), KV_OK);
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(KVUninitialize(), KV_OK);
  return g_failures;
}

/* The start-up connection whose name holds every character kvvpnctl once refused, in a file
 * that begins as XML writers begin one: a byte-order mark, the declaration, a comment. */
static const char kOddStartup[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- the lab's connection -->\n"
    "<PolicyStore Version=\"6.1\" Build=\"x\" Exported=\"y\">\n<SecureConnection>\n<GeneralSetup>\n"
    "\t<ConnectionName>R&amp;D &lt;1&gt; &quot;q&quot; 'a'</ConnectionName>\n\t<PeerGateway>192.0.2.9</PeerGateway>\n"
    "\t<IdentityType>FQDN</IdentityType>\n\t<Identity>lab</Identity>\n\t<SharedSecret>k</SharedSecret>\n"
    "\t<XAuthType>Generic</XAuthType>\n\t<AutoSetupStyle>Auto</AutoSetupStyle>\n</GeneralSetup>\n"
    "</SecureConnection>\n</PolicyStore>\n";

/* The harness's start-up file has a connection the store refuses: the log-on reports it and the
 * file is imported at the next log-on once corrected; the corrected file's name connects. */
static int RefusedFile(void) {
  char startup[4200];
  ProgramFolder(startup, 4096);
  strcat(startup, "VPNClientStartup.xml");
  CHECK_EQ(KVInitialize(), KV_OK);
  WriteStates("1");
  CHECK_EQ(Login(), KV_ERR_SYSTEM);
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  FILE* file = fopen(startup, "wb");
  CHECK(file != NULL);
  if (file == NULL) return g_failures;
  CHECK_EQ(fputs(kOddStartup, file) >= 0, 1);
  CHECK_EQ(fclose(file), 0);
  CHECK_EQ(Login(), KV_OK);
  CHECK_EQ(KVConnectToTunnel(u"R&D <1> \"q\" 'a'"), KV_OK);
  CHECK(WaitConnection(KV_CONN_CONNECTED, 5000));
  CHECK_EQ(KVDisconnect(), KV_OK);
  CHECK_EQ(KVConnectToTunnelXAUTH(u"R&D <1> \"q\" 'a'", u"alice", u"secret"), KV_OK);
  CHECK(WaitConnection(KV_CONN_CONNECTED, 5000));
  CHECK_EQ(KVDisconnect(), KV_OK);
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(KVUninitialize(), KV_OK);
  return g_failures;
}

static int Tunnel(void) {
  int counts[2];
  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(KVRegisterConnectionCallback(Record), KV_OK);
  CHECK_EQ(Login(), KV_OK);

  /* A connect followed to its end: a set-up still in its first state stays "requested" (no
   * callback), then phase 1 and connected are reported. */
  WriteStates("2,2,3,1");
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
  CHECK_EQ(Connection(), KV_CONN_REQUESTED);
  CHECK_EQ(Session(), KV_SESSION_LOGGED_ON);
  CHECK(WaitSeen(KV_CONN_CONNECTED, 5000));
  CHECK(WaitConnection(KV_CONN_CONNECTED, 1000));
  CHECK(WaitSeen(KV_CONN_IKE_PHASE1, 1000));
  CHECK_EQ(SeenCount(), 2);
  CheckRefusals(8, KV_SESSION_LOGGED_ON, KV_CONN_CONNECTED);
  /* After a disconnect the status thread reports nothing of the stopped set-up and stops. */
  CHECK_EQ(KVDisconnect(), KV_OK);
  CHECK_EQ(Connection(), KV_CONN_IDLE);
  ForgetPolls();
  CHECK(WaitPollsStop() <= 1);
  CHECK_EQ(SeenCount(), 2);
  CHECK_EQ(Connection(), KV_CONN_IDLE);
  CHECK_EQ(KVDisconnect(), KV_ERR_NOT_CONNECTED);

  /* Pending (state 6): what it refuses, and a disconnect. */
  ForgetSeen();
  WriteStates("2");
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
  SleepMs(200);
  CHECK_EQ(Connection(), KV_CONN_REQUESTED);
  CheckRefusals(6, KV_SESSION_LOGGED_ON, KV_CONN_REQUESTED);
  CHECK_EQ(KVDisconnect(), KV_OK);
  CHECK_EQ(SeenCount(), 0);

  /* Log-out while connected: 16 and disconnected, logged on; a second call logs out. */
  WriteStates("1");
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
  CHECK(WaitConnection(KV_CONN_CONNECTED, 5000));
  CHECK_EQ(KVLogoutPolicyStore(), KV_ERR_CONNECTED);
  CHECK_EQ(Connection(), KV_CONN_IDLE);
  CHECK_EQ(Session(), KV_SESSION_LOGGED_ON);
  CHECK_EQ(KVDisconnect(), KV_ERR_NOT_CONNECTED);
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(Session(), KV_SESSION_NONE);
  CHECK_EQ(Login(), KV_OK);

  /* Grace and end count: a connect whose set-up has no state skips three polls, the fourth
   * reports the failure, five more polls follow and polling stops. A new connect renews both. */
  for (int round = 0; round < 2; ++round) {
    ForgetSeen();
    ForgetPolls();
    WriteStates("0");
    CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
    CHECK_EQ(WaitPollsStop(), 9);
    CHECK_EQ(PollLines(counts, KV_CONN_REQUESTED, KV_CONN_FAILED), 9);
    CHECK_EQ(counts[0], 4);
    CHECK_EQ(counts[1], 5);
    CHECK(WaitSeen(KV_CONN_FAILED, 1000));
    CHECK_EQ(SeenCount(), 1);
    CheckRefusals(7, KV_SESSION_LOGGED_ON, KV_CONN_FAILED);
  }

  /* A set-up that ended in its first state is idle; the next connect replaces it with a new one. */
  ForgetSeen();
  WriteStates("2f");
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
  CHECK(WaitSeen(KV_CONN_IDLE, 2000));
  SleepMs(100);
  WriteStates("1");
  CHECK_EQ(KVConnectToTunnel(u"Lab"), KV_OK);
  CHECK(WaitConnection(KV_CONN_CONNECTED, 5000));

  /* Uninitialising while connected disconnects and logs out. */
  CHECK_EQ(KVUninitialize(), KV_OK);
  CHECK_EQ(Session(), KV_SESSION_NONE);
  CHECK_EQ(Connection(), KV_CONN_IDLE);
  return g_failures;
}

/* Pings the peer count times (every 200 ms); whether every one was answered. */
static int Ping(const char* peer, int count) {
  char command[256];
  snprintf(command, sizeof command, "ping -q -c %d -i 0.2 -W 5 %s > /dev/null", count, peer);
  return system(command) == 0;
}

static void PrintCounts(const char* when, const uint64_t v[4]) {
  printf("%s: secure in %llu, secure out %llu, unsecure in %llu, unsecure out %llu\n", when,
         (unsigned long long)v[0], (unsigned long long)v[1], (unsigned long long)v[2], (unsigned long long)v[3]);
}

/* Each echo request leaves through the engine and its reply comes back through it, both in the
 * clear: the unsecure counts grow by at least the pings and the secure ones stay 0. A reset starts
 * all four again from 0: what they count afterwards is fewer than the pings before it. The statistics
 * of an engine that has gone are a system error. */
static int Lan(const char* peer) {
  uint64_t v[4];
  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(Login(), KV_OK);
  CHECK_EQ(KVResetStatistics(), KV_OK);
  CHECK(Ping(peer, 20));
  CHECK_EQ(Statistics(v), KV_OK);
  PrintCounts("after 20 pings", v);
  CHECK_EQ(v[0], 0);
  CHECK_EQ(v[1], 0);
  CHECK(v[2] >= 20);
  CHECK(v[3] >= 20);

  CHECK_EQ(KVResetStatistics(), KV_OK);
  CHECK_EQ(Statistics(v), KV_OK);
  PrintCounts("after the reset", v);
  for (int i = 0; i < 4; ++i) CHECK(v[i] < 20);
  CHECK(Ping(peer, 5));
  CHECK_EQ(Statistics(v), KV_OK);
  PrintCounts("after 5 more pings", v);
  CHECK_EQ(v[0], 0);
  CHECK_EQ(v[1], 0);
  CHECK(v[2] >= 5 && v[2] < 20);
  CHECK(v[3] >= 5 && v[3] < 20);

  /* The engine gone (its host killed): both exports fail as a system error once the link is lost,
   * and nothing is written. */
  const char* engine = getenv("KVCTL_TEST_ENGINE_PID");
  if (engine != NULL) {
    CHECK_EQ(kill((pid_t)atol(engine), SIGKILL), 0);
    KVResult read = KV_OK;
    for (int waited = 0; waited < 20000 && read == KV_OK; waited += 50) {
      SleepMs(50);
      read = Statistics(v);
    }
    CHECK_EQ(read, KV_ERR_SYSTEM);
    v[0] = v[1] = v[2] = v[3] = 77;
    CHECK_EQ(Statistics(v), KV_ERR_SYSTEM);
    CHECK_EQ(v[0] + v[1] + v[2] + v[3], 4 * 77);
    CHECK_EQ(KVResetStatistics(), KV_ERR_SYSTEM);
  }

  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(KVUninitialize(), KV_OK);
  return g_failures;
}

/* The first line of the file without its line end, or "" */
static void ReadLine(FILE* file, char* out, size_t size) {
  out[0] = 0;
  if (file == NULL || fgets(out, (int)size, file) == NULL) return;
  out[strcspn(out, "\r\n")] = 0;
}

static int RealTunnel(const char* name) {
  static char16_t connection[300], xauthUser[300], xauthPassword[300];
  char line[300];
  Widen(connection, 300, name);
  const char* credentials = getenv("KVCTL_TEST_XAUTH_FILE");
  FILE* file = credentials != NULL ? fopen(credentials, "r") : NULL;
  if (credentials != NULL && file == NULL) {
    fprintf(stderr, "cannot read %s\n", credentials);
    return 1;
  }
  ReadLine(file, line, sizeof line);
  Widen(xauthUser, 300, line);
  ReadLine(file, line, sizeof line);
  Widen(xauthPassword, 300, line);
  memset(line, 0, sizeof line);
  if (file != NULL) fclose(file);
  const char* seconds = getenv("KVCTL_TEST_CONNECT_SECONDS");
  const long waitMs = (seconds != NULL ? atol(seconds) : 60) * 1000;

  CHECK_EQ(KVInitialize(), KV_OK);
  CHECK_EQ(KVRegisterConnectionCallback(Record), KV_OK);
  CHECK_EQ(Login(), KV_OK);
  CHECK_EQ(file != NULL ? KVConnectToTunnelXAUTH(connection, xauthUser, xauthPassword) : KVConnectToTunnel(connection),
           KV_OK);
  CHECK_EQ(Connection(), KV_CONN_REQUESTED);
  CHECK(WaitSeen(KV_CONN_CONNECTED, waitMs));
  CHECK_EQ(Connection(), KV_CONN_CONNECTED);
  printf("connected\n");
  fflush(stdout);
  const char* command = getenv("KVCTL_TEST_WHILE_CONNECTED");
  if (command != NULL && *command != 0) CHECK_EQ(system(command), 0);
  uint64_t v[4];
  CHECK_EQ(Statistics(v), KV_OK);
  printf("secure in %llu, secure out %llu, unsecure in %llu, unsecure out %llu\n", (unsigned long long)v[0],
         (unsigned long long)v[1], (unsigned long long)v[2], (unsigned long long)v[3]);
  CHECK_EQ(KVDisconnect(), KV_OK);
  const int seen = SeenCount();
  CHECK_EQ(Connection(), KV_CONN_IDLE);
  SleepMs(6000); /* one poll of the status thread */
  CHECK_EQ(Connection(), KV_CONN_IDLE);
  CHECK_EQ(SeenCount(), seen);
  CHECK_EQ(KVLogoutPolicyStore(), KV_OK);
  CHECK_EQ(KVUninitialize(), KV_OK);
  return g_failures;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s second|basic|logon|nodefault|groupwritable|refusedfile|tunnel|lan|realtunnel NAME\n",
            argv[0]);
    return 2;
  }
  const char* user = getenv("KVCTL_TEST_USER");
  const char* password = getenv("KVCTL_TEST_PASSWORD");
  Widen(g_user, 300, user != NULL ? user : "");
  Widen(g_password, 300, password != NULL ? password : "");
  int failures = 0;
  if (strcmp(argv[1], "second") == 0) return Second();
  else if (strcmp(argv[1], "basic") == 0) failures = Basic();
  else if (strcmp(argv[1], "logon") == 0) failures = Logon();
  else if (strcmp(argv[1], "nodefault") == 0) failures = NoDefault();
  else if (strcmp(argv[1], "groupwritable") == 0) failures = GroupWritable();
  else if (strcmp(argv[1], "refusedfile") == 0) failures = RefusedFile();
  else if (strcmp(argv[1], "tunnel") == 0) failures = Tunnel();
  else if (strcmp(argv[1], "realtunnel") == 0 && argc >= 3) failures = RealTunnel(argv[2]);
  else if (strcmp(argv[1], "lan") == 0 && getenv("KVCTL_TEST_PEER") != NULL) failures = Lan(getenv("KVCTL_TEST_PEER"));
  else return 2;
  printf("%s: %d failures\n", argv[1], failures);
  return failures == 0 ? 0 : 1;
}
