// A process killed at any moment of a commit loses nothing a completed commit wrote: a child
// runs a loop of inserts, erases and replacements, each committed, and reports every completed
// step through a pipe; the parent kills it (SIGKILL) after a random time, reopens the store as
// the service does and compares it with the states the steps give.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "q2ike/database/policystorepersistence.h"
#include "q2ike/util/otherinfo.h"
#include "securestore_support.h"

namespace ssftest {
namespace {

using State = std::map<std::string, std::string>;

// Step n's change: even steps replace the name "replaced", odd steps insert or erase one of
// five other names (whichever applies to the state before the step).
struct Step {
  enum class Kind { Replace, Insert, Erase } kind;
  std::string name, value;
};

Step StepOf(std::uint32_t n, const State& before) {
  if (n % 2 == 0) return {Step::Kind::Replace, "replaced", "r" + std::to_string(n)};
  const std::string name = "name" + std::to_string((n / 2) % 5);
  if (before.count(name) != 0) return {Step::Kind::Erase, name, ""};
  return {Step::Kind::Insert, name, "v" + std::to_string(n)};
}

void Apply(const Step& step, State& state) {
  if (step.kind == Step::Kind::Erase)
    state.erase(step.name);
  else
    state[step.name] = step.value;
}

TRefPointer<C_NamedObject> MakeInfo(const std::string& name, const std::string& value) {
  StatusCode status = 0;
  return new C_OtherInfo(status, TStringRef(name.c_str()), View(Text(value)), 0);
}

class CrashTest : public SecureStoreTest {
 protected:
  // Opens as the service does: without start-clean, then once with it for reasons 2 to 4.
  TRefPointer<C_SecureStore> ReopenAsTheService() {
    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> store;
    OpenPolicyStoreSecureStore(status, reason, store, TStringRef("test"), View(key_), false);
    if (status < 0 && reason >= INVALID_FILE && reason <= INCOMPATIBLE_VERSION)
      OpenPolicyStoreSecureStore(status, reason, store, TStringRef("test"), View(key_), true);
    EXPECT_GE(status, 0) << "reason " << reason;
    return store;
  }
  State Read(const TRefPointer<C_SecureStore>& store) {
    State state;
    StatusCode status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    EXPECT_GE(status, 0);
    TRefPointer<C_NamedObject> previous;
    for (;;) {
      TRefPointer<C_NamedObject> object;
      infos.GetNext(status, object, previous);
      if (status < 0) break;
      const ByteArray& info = static_cast<C_OtherInfo&>(*object).Info();
      state[object->ObjectName().GetBuffer()] = std::string(reinterpret_cast<const char*>(info.Data()), info.Size());
      previous = object;
    }
    return state;
  }
  // The child: steps from `first` on, until it is killed.
  [[noreturn]] void RunChild(int reportFd, std::uint32_t first, State state) {
    TRefPointer<C_SecureStore> store = ReopenAsTheService();
    StatusCode status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    for (std::uint32_t n = first;; ++n) {
      const Step step = StepOf(n, state);
      if (step.kind == Step::Kind::Replace)
        infos.Replace(status, *MakeInfo(step.name, step.value));
      else if (step.kind == Step::Kind::Insert)
        infos.Insert(status, *MakeInfo(step.name, step.value));
      else
        infos.Erase(status, TStringRef(step.name.c_str()));
      if (status < 0) _exit(2);
      Apply(step, state);
      if (write(reportFd, &n, sizeof n) != sizeof n) _exit(3);
    }
  }

  Bytes key_ = MakeKey(77);
};

TEST_F(CrashTest, KilledCommitsLoseNothingCompleted) {
  GetGlobalLog()->SetLevel(LOG_LEVEL_EXCEPTION - 1);  // the reopen's expected lines stay out of the log
  // states[n]: the state after step n. Step 0 is the first insert of "replaced".
  std::vector<State> states(1, State{{"replaced", "r0"}});
  {
    TRefPointer<C_SecureStore> store = ReopenAsTheService();
    StatusCode status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    infos.Insert(status, *MakeInfo("replaced", "r0"));
    ASSERT_GE(status, 0);
  }
  auto stateAt = [&](std::uint32_t n) -> const State& {
    while (states.size() <= n) {
      State next = states.back();
      Apply(StepOf(static_cast<std::uint32_t>(states.size()), next), next);
      states.push_back(next);
    }
    return states[n];
  };

  std::mt19937 random(20);
  std::uint32_t done = 0;  // the last step known to be on the disk
  int killedMidway = 0;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const State start = stateAt(done);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      RunChild(fds[1], done + 1, start);
    }
    close(fds[1]);
    // The kill falls at a random point after the child's first completed step, so every round
    // moves the store on however slow the machine is.
    std::uint32_t reported = done;
    std::uint32_t n = 0;
    if (read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    usleep(std::uniform_int_distribution<useconds_t>(0, 12000)(random));
    kill(child, SIGKILL);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "round " << round << ": the child ended by itself, status " << wstatus;
    while (read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    close(fds[0]);

    const State found = Read(ReopenAsTheService());
    // The step in flight may or may not have reached the disk; nothing before it may be lost.
    if (found == stateAt(reported)) {
      done = reported;
    } else if (found == stateAt(reported + 1)) {
      done = reported + 1;
      ++killedMidway;
    } else {
      FAIL() << "round " << round << ": the reopened store matches neither step " << reported << " nor the next";
    }
    ASSERT_EQ(found.count("replaced"), 1u) << "round " << round;
  }
  EXPECT_GE(done, 200u);  // every child completed at least one step
  RecordProperty("steps", static_cast<int>(done));
  RecordProperty("inFlightCommitsFound", killedMidway);
}

}  // namespace
}  // namespace ssftest
