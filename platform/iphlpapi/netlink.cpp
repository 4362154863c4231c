// IP Helper over rtnetlink: the host's adapters, IPv4 addresses and main route table.
//
// Windows keeps on-link routes as rows whose next hop is the interface's own address (type 3);
// Linux keeps them as scope-link routes without a gateway. Reading maps the second to the first,
// and writing a row whose next hop is 0 or the interface's own address makes a scope-link route.
#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "iphlpapi/backend.h"

namespace iphlpapi {
namespace {

// Turns the back end's calls into rtnetlink messages and the kernel's answers into rows and
// adapter records. Request builds a message, Exchange sends it and gathers the answers, and
// ForEachMessage and Attributes take these apart with bounds checks. No table is cached: each call
// asks the kernel again, and Set and Delete first look up the present route with Find so that they
// can name its metric. Waiting for address changes is apart from this, with a long-lived
// subscribed socket, an eventfd for cancelling and a lock of its own.
constexpr std::size_t kReceiveBuffer = 1 << 16;
const BYTE kVirtualPrefix[5] = {0x00, 0x02, 0x00, 0x00, 0x00};

// A prefix of 24 gives ~0u << 8 = 0xFFFFFF00, in network order 255.255.255.0. Prefix 0 is handled
// apart because shifting a 32-bit value by 32 is undefined.
DWORD MaskOf(unsigned prefix) { return prefix == 0 ? 0 : htonl(~0u << (32 - prefix)); }
unsigned PrefixOf(DWORD mask) { return static_cast<unsigned>(__builtin_popcount(mask)); }

DWORD ErrorOf(int error) {
  switch (error) {
    case 0:
      return kNoError;
    case EEXIST:
      return kErrorObjectExists;
    case ESRCH:
    case ENOENT:
    case ENETUNREACH:
      return kErrorNotFound;
    case EINVAL:
    case ENODEV:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

// A request being built: the header and its attributes in one aligned block.
struct Request {
  alignas(NLMSG_ALIGNTO) char bytes[512] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes); }
  template <typename Body>
  Body* Start(std::uint16_t type, std::uint16_t flags) {
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return static_cast<Body*>(NLMSG_DATA(header()));
  }
  void Attribute(std::uint16_t type, const void* data, std::size_t length) {
    // The attribute starts at the aligned end of the message and then moves that end on, so Start
    // must have set the length first. A route request begins with 16 + 12 = 28 bytes and each
    // 4-byte value adds 8, so the four attributes of Change end at 60. Callers must keep the total
    // within the 512 bytes.
    auto* attribute = reinterpret_cast<rtattr*>(static_cast<char*>(bytes) + NLMSG_ALIGN(header()->nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
    header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }
};

// The messages of an answer, each checked against the bytes present; `visit` returns false to stop.
template <typename Visit>
void ForEachMessage(char* data, std::size_t length, Visit visit) {
  std::size_t at = 0;
  // at does not pass length, so the unsigned difference cannot wrap. The header-size test below
  // also stops a length of 0, which would otherwise loop for ever.
  while (length - at >= sizeof(nlmsghdr)) {
    auto* h = reinterpret_cast<nlmsghdr*>(data + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - at) return;
    if (!visit(h)) return;
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (at > length) return;
  }
}

// The attributes behind a message's fixed body, by type (the first of each), each checked
// against the message's length.
template <typename Body>
std::map<int, const rtattr*> Attributes(const nlmsghdr* h) {
  std::map<int, const rtattr*> found;
  const std::size_t start = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(Body)));
  if (h->nlmsg_len < start) return found;
  const char* first = reinterpret_cast<const char*>(h) + start;
  std::size_t length = h->nlmsg_len - start;
  std::size_t at = 0;
  while (length - at >= sizeof(rtattr)) {
    auto* a = reinterpret_cast<const rtattr*>(first + at);
    if (a->rta_len < sizeof(rtattr) || a->rta_len > length - at) break;
    // The stored pointers lead into the message itself, so the map must not outlive the answer it
    // was made from.
    found.emplace(a->rta_type, a);
    at += RTA_ALIGN(a->rta_len);
    if (at > length) break;
  }
  return found;
}

template <typename T>
T Value(const std::map<int, const rtattr*>& attributes, int type, T otherwise) {
  auto it = attributes.find(type);
  if (it == attributes.end() || RTA_PAYLOAD(it->second) < sizeof(T)) return otherwise;
  T value;
  std::memcpy(&value, RTA_DATA(it->second), sizeof value);
  return value;
}

// One netlink exchange on a socket of its own: every message of the answer, or the kernel's error.
int Exchange(Request& request, std::vector<std::vector<char>>& answers) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  static std::atomic<std::uint32_t> sequence{1};
  request.header()->nlmsg_seq = sequence.fetch_add(1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int error = 0;
  if (sendto(fd, request.bytes, request.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    error = errno;
    close(fd);
    return error;
  }
  std::vector<char> buffer(kReceiveBuffer);
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    ForEachMessage(buffer.data(), static_cast<std::size_t>(n), [&](nlmsghdr* h) {
      if (h->nlmsg_seq != request.header()->nlmsg_seq) return true;
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        return false;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends a negative errno: -EEXIST becomes EEXIST, as ErrorOf expects. An
        // acknowledgement is the same message with error 0, so a successful change also ends here.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        done = true;
        return false;
      }
      answers.emplace_back(reinterpret_cast<char*>(h), reinterpret_cast<char*>(h) + h->nlmsg_len);
      // A dump comes in parts flagged NLM_F_MULTI and ends with NLMSG_DONE. A single answer, as to
      // Best's question, has no such end, so it must stop the loop itself or the next recv would
      // block.
      if ((h->nlmsg_flags & NLM_F_MULTI) == 0) done = true;
      return true;
    });
  }
  close(fd);
  return error;
}

struct Link {
  std::string name;
  std::vector<BYTE> mac;
  unsigned short type = 0;
};

int Links(std::map<DWORD, Link>& links) {
  Request request;
  auto* body = request.Start<ifinfomsg>(RTM_GETLINK, NLM_F_DUMP);
  body->ifi_family = AF_UNSPEC;
  std::vector<std::vector<char>> answers;
  int error = Exchange(request, answers);
  if (error != 0) return error;
  for (auto& answer : answers) {
    auto* h = reinterpret_cast<nlmsghdr*>(answer.data());
    if (h->nlmsg_type != RTM_NEWLINK) continue;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    auto attributes = Attributes<ifinfomsg>(h);
    Link link;
    link.type = info->ifi_type;
    if (auto it = attributes.find(IFLA_IFNAME); it != attributes.end())
      link.name = static_cast<const char*>(RTA_DATA(it->second));
    if (auto it = attributes.find(IFLA_ADDRESS); it != attributes.end()) {
      auto* data = static_cast<const BYTE*>(RTA_DATA(it->second));
      link.mac.assign(data, data + RTA_PAYLOAD(it->second));
    }
    // Keyed by the interface index that addresses and routes also carry, which is how Adapters
    // joins them. The ordered map makes that list come out by rising index.
    links[static_cast<DWORD>(info->ifi_index)] = link;
  }
  return 0;
}

// The first IPv4 address of each interface: address and mask.
int Addresses(std::map<DWORD, std::pair<DWORD, DWORD>>& addresses) {
  Request request;
  auto* body = request.Start<ifaddrmsg>(RTM_GETADDR, NLM_F_DUMP);
  body->ifa_family = AF_INET;
  std::vector<std::vector<char>> answers;
  int error = Exchange(request, answers);
  if (error != 0) return error;
  for (auto& answer : answers) {
    auto* h = reinterpret_cast<nlmsghdr*>(answer.data());
    if (h->nlmsg_type != RTM_NEWADDR) continue;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET) continue;
    auto attributes = Attributes<ifaddrmsg>(h);
    // On a point-to-point link IFA_ADDRESS is the peer's address, so IFA_LOCAL is preferred.
    DWORD address = Value<DWORD>(attributes, IFA_LOCAL, Value<DWORD>(attributes, IFA_ADDRESS, 0));
    addresses.emplace(info->ifa_index, std::make_pair(address, MaskOf(info->ifa_prefixlen)));
  }
  return 0;
}

DWORD OwnAddress(DWORD index) {
  std::map<DWORD, std::pair<DWORD, DWORD>> addresses;
  // 0 stands both for an interface without an address and for a failed look-up.
  if (Addresses(addresses) != 0) return 0;
  auto it = addresses.find(index);
  return it == addresses.end() ? 0 : it->second.first;
}

// A gateway outside every prefix the interface holds (the virtual adapter's gateway under a
// host mask, or before the adapter has its address) is reached on the link itself.
bool GatewayOutsideLink(DWORD index, DWORD gateway) {
  std::map<DWORD, std::pair<DWORD, DWORD>> addresses;
  if (Addresses(addresses) != 0) return false;
  auto it = addresses.find(index);
  if (it == addresses.end()) return true;
  const DWORD mask = it->second.second;
  return (it->second.first & mask) != (gateway & mask);
}

class Netlink final : public Backend {
 public:
  // The eventfd outlives each watch socket, so a cancel made while no wait runs is kept for the
  // next one. EFD_NONBLOCK lets ClearCancel return at once when none is pending.
  Netlink() : cancel_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  DWORD Routes(std::vector<MIB_IPFORWARDROW>& rows) override {
    std::vector<RouteRow> found;
    int error = Dump(found);
    if (error != 0) return ErrorOf(error);
    rows.clear();
    for (const RouteRow& r : found) rows.push_back(r.row);
    return kNoError;
  }

  DWORD Best(DWORD destination, MIB_IPFORWARDROW& best) override {
    // The kernel is asked about one host (/32) and answers from its own route look-up. It gives an
    // interface and next hop rather than a table row, so the row returned is for that host alone,
    // with mask 255.255.255.255.
    Request request;
    auto* body = request.Start<rtmsg>(RTM_GETROUTE, 0);
    body->rtm_family = AF_INET;
    body->rtm_dst_len = 32;
    request.Attribute(RTA_DST, &destination, 4);
    std::vector<std::vector<char>> answers;
    int error = Exchange(request, answers);
    if (error != 0) return ErrorOf(error);
    for (auto& answer : answers) {
      auto* h = reinterpret_cast<nlmsghdr*>(answer.data());
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      // 0.0.0.0 (the default route's question) is a local address to Linux: the forward table's
      // own rows answer it, the longest prefix with the lowest metric.
      if (static_cast<rtmsg*>(NLMSG_DATA(h))->rtm_type != RTN_UNICAST) return BestOfTable(destination, best);
      auto attributes = Attributes<rtmsg>(h);
      best = MIB_IPFORWARDROW{};
      best.dwForwardDest = destination;
      best.dwForwardMask = MaskOf(32);
      best.dwForwardIfIndex = Value<DWORD>(attributes, RTA_OIF, 0);
      DWORD gateway = Value<DWORD>(attributes, RTA_GATEWAY, 0);
      best.dwForwardType = gateway != 0 ? kRouteIndirect : kRouteDirect;
      best.dwForwardNextHop =
          gateway != 0 ? gateway : Value<DWORD>(attributes, RTA_PREFSRC, OwnAddress(best.dwForwardIfIndex));
      best.dwForwardMetric1 = Value<DWORD>(attributes, RTA_PRIORITY, 0);
      // The kernel's answer names no metric: take that of the table's row it chose (the longest
      // prefix through the same interface and next hop that holds the destination).
      std::vector<RouteRow> rows;
      if (Dump(rows) == 0) {
        int longest = -1;
        for (const RouteRow& r : rows) {
          if (r.row.dwForwardIfIndex != best.dwForwardIfIndex) continue;
          if ((destination & r.row.dwForwardMask) != r.row.dwForwardDest) continue;
          if (gateway != 0 && r.row.dwForwardNextHop != gateway) continue;
          if (gateway == 0 && r.row.dwForwardType != kRouteDirect) continue;
          const int prefix = static_cast<int>(PrefixOf(r.row.dwForwardMask));
          if (prefix > longest || (prefix == longest && r.priority < best.dwForwardMetric1)) {
            longest = prefix;
            best.dwForwardMetric1 = r.priority;
          }
        }
      }
      return kNoError;
    }
    return kErrorNotFound;
  }

  static DWORD BestOfTable(DWORD destination, MIB_IPFORWARDROW& best) {
    std::vector<RouteRow> rows;
    int error = Dump(rows);
    if (error != 0) return ErrorOf(error);
    int longest = -1;
    for (const RouteRow& r : rows) {
      if ((destination & r.row.dwForwardMask) != r.row.dwForwardDest) continue;
      const int prefix = static_cast<int>(PrefixOf(r.row.dwForwardMask));
      if (prefix > longest || (prefix == longest && r.priority < best.dwForwardMetric1)) {
        longest = prefix;
        best = r.row;
      }
    }
    if (longest < 0) return kErrorNotFound;
    // Rewritten to the single-host form, so that both paths through Best answer alike.
    best.dwForwardDest = destination;
    best.dwForwardMask = MaskOf(32);
    return kNoError;
  }

  DWORD Create(const MIB_IPFORWARDROW& row) override {
    std::lock_guard<std::mutex> hold(lock_);
    return ErrorOf(Change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row, row.dwForwardMetric1));
  }

  DWORD Set(const MIB_IPFORWARDROW& row) override {
    // Linux keys a route by its metric too: the old route goes and the new one comes.
    std::lock_guard<std::mutex> hold(lock_);
    RouteRow present;
    if (!Find(row, present)) return kErrorNotFound;
    // With equal metrics the add and the delete below would name the same route, so there is
    // nothing to do. Other fields of the row are not compared.
    if (present.priority == row.dwForwardMetric1) return kNoError;
    // Appended, since another interface's route may hold the same destination and metric (a
    // default route through the tunnel while the device's own gets metric 1 back).
    int error = Change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, row, row.dwForwardMetric1);
    if (error != 0) return ErrorOf(error);
    // The new route is in place before the old one goes, so the destination stays routed in
    // between, and a failed add leaves the old route alone. The old metric tells the two apart. If
    // this step fails, both routes remain and the error is returned.
    return ErrorOf(Change(RTM_DELROUTE, 0, present.row, present.priority));
  }

  DWORD Delete(const MIB_IPFORWARDROW& row) override {
    std::lock_guard<std::mutex> hold(lock_);
    RouteRow present;
    if (!Find(row, present)) return kErrorNotFound;
    // The metric comes from the route found, so the one in the caller's row need not match.
    return ErrorOf(Change(RTM_DELROUTE, 0, present.row, present.priority));
  }

  DWORD Adapters(std::vector<AdapterRecord>& adapters) override {
    std::map<DWORD, Link> links;
    std::map<DWORD, std::pair<DWORD, DWORD>> addresses;
    int error = Links(links);
    if (error == 0) error = Addresses(addresses);
    if (error != 0) return ErrorOf(error);
    adapters.clear();
    for (auto& [index, link] : links) {
      AdapterRecord record;
      record.name = link.name;
      record.description = link.name;
      record.mac = link.mac;
      record.index = index;
      // The virtual prefix is tested before ARPHRD_ETHER because a TAP device has the Ethernet
      // type too and would be reported as such. Five of the six address bytes are compared, so the
      // last may vary.
      if (link.type == ARPHRD_LOOPBACK)
        record.type = kAdapterLoopback;
      else if (link.mac.size() == 6 && std::memcmp(link.mac.data(), kVirtualPrefix, 5) == 0)
        record.type = kAdapterPpp;
      else if (link.type == ARPHRD_ETHER)
        record.type = kAdapterEthernet;
      else
        record.type = 1;  // other
      if (auto it = addresses.find(index); it != addresses.end()) {
        record.address = it->second.first;
        record.mask = it->second.second;
      }
      adapters.push_back(record);
    }
    return kNoError;
  }

  DWORD WaitAddressChange() override {
    // Held for the whole wait, so a second waiter queues here. Cancel must not take this lock, or
    // it would block behind the very wait it is to end.
    std::unique_lock<std::mutex> hold(watch_lock_);
    if (watch_ < 0) {
      watch_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
      if (watch_ < 0) return kErrorGenFailure;
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      local.nl_groups = RTMGRP_IPV4_IFADDR;
      if (bind(watch_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        close(watch_);
        watch_ = -1;
        return kErrorGenFailure;
      }
      // A new subscription cannot tell what changed before it began (the caller's last read of
      // the adapters may be older): it reports a change at once, so the caller reads them again
      // with the subscription in place and no change falls between the two.
      return kNoError;
    }
    std::vector<char> buffer(kReceiveBuffer);
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {cancel_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return kErrorGenFailure;
      }
      std::uint64_t count = 0;
      // Cancels are looked at before changes. The read sets the counter back to 0, so several
      // cancels end one wait, and a cancel made before poll began is still seen because the
      // descriptor stays readable until then.
      if ((fds[1].revents & POLLIN) != 0 && read(cancel_, &count, sizeof count) == sizeof count) {
        // The watch ends: the next one subscribes anew (in its own thread's network namespace).
        close(watch_);
        watch_ = -1;
        return kErrorOperationAborted;
      }
      bool changed = false;
      // Reads the non-blocking socket until nothing is left, so a burst of changes ends in one
      // return instead of one for each message.
      for (;;) {
        ssize_t n = recv(watch_, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        ForEachMessage(buffer.data(), static_cast<std::size_t>(n), [&](nlmsghdr* h) {
          if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
          return true;
        });
      }
      if (changed) return kNoError;
    }
  }

  void Cancel() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(cancel_, &one, sizeof one);
  }

  void ClearCancel() override {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(cancel_, &count, sizeof count);
  }

 private:
  // A route in the caller's form with the metric the kernel knows it by, which Set and Delete need
  // to name the route they remove.
  struct RouteRow {
    MIB_IPFORWARDROW row;
    DWORD priority;
  };

  static int Dump(std::vector<RouteRow>& rows) {
    Request request;
    auto* body = request.Start<rtmsg>(RTM_GETROUTE, NLM_F_DUMP);
    body->rtm_family = AF_INET;
    std::vector<std::vector<char>> answers;
    int error = Exchange(request, answers);
    if (error != 0) return error;
    std::map<DWORD, std::pair<DWORD, DWORD>> addresses;
    error = Addresses(addresses);
    if (error != 0) return error;
    for (auto& answer : answers) {
      auto* h = reinterpret_cast<nlmsghdr*>(answer.data());
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* info = static_cast<rtmsg*>(NLMSG_DATA(h));
      auto attributes = Attributes<rtmsg>(h);
      // rtm_table is a single byte and cannot hold table numbers above 255, so the attribute is
      // preferred when present.
      DWORD table = Value<DWORD>(attributes, RTA_TABLE, info->rtm_table);
      if (info->rtm_family != AF_INET || table != RT_TABLE_MAIN || info->rtm_type != RTN_UNICAST) continue;
      RouteRow r{};
      // The kernel sends no RTA_DST for a default route; the fallback 0 with mask 0 is its row
      // form.
      r.row.dwForwardDest = Value<DWORD>(attributes, RTA_DST, 0);
      r.row.dwForwardMask = MaskOf(info->rtm_dst_len);
      r.row.dwForwardIfIndex = Value<DWORD>(attributes, RTA_OIF, 0);
      DWORD gateway = Value<DWORD>(attributes, RTA_GATEWAY, 0);
      if (gateway != 0) {
        r.row.dwForwardNextHop = gateway;
        r.row.dwForwardType = kRouteIndirect;
      } else {
        auto own = addresses.find(r.row.dwForwardIfIndex);
        r.row.dwForwardNextHop = own != addresses.end() ? own->second.first : 0;
        r.row.dwForwardType = kRouteDirect;
      }
      r.row.dwForwardProto = 3;  // network management
      r.priority = Value<DWORD>(attributes, RTA_PRIORITY, 0);
      r.row.dwForwardMetric1 = r.priority;
      r.row.dwForwardMetric2 = r.row.dwForwardMetric3 = r.row.dwForwardMetric4 = r.row.dwForwardMetric5 =
          0xFFFFFFFFu;
      rows.push_back(r);
    }
    return 0;
  }

  static bool Find(const MIB_IPFORWARDROW& row, RouteRow& found) {
    std::vector<RouteRow> rows;
    if (Dump(rows) != 0) return false;
    DWORD own = OwnAddress(row.dwForwardIfIndex);
    for (const RouteRow& r : rows) {
      MIB_IPFORWARDROW wanted = row;
      if (wanted.dwForwardNextHop == 0) wanted.dwForwardNextHop = own;
      if (SameRoute(r.row, wanted)) {
        found = r;
        return true;
      }
    }
    return false;
  }

  // Adds or deletes one route of the main table.
  static int Change(std::uint16_t type, std::uint16_t flags, const MIB_IPFORWARDROW& row, DWORD priority) {
    DWORD own = OwnAddress(row.dwForwardIfIndex);
    // Accepting the own address as well as 0 lets a row read through Dump be passed back here and
    // still mean an on-link route.
    bool on_link = row.dwForwardNextHop == 0 || row.dwForwardNextHop == own;
    Request request;
    // NLM_F_ACK makes the kernel answer a change that succeeds; without it Exchange would wait in
    // recv for an answer that does not come.
    auto* body = request.Start<rtmsg>(type, static_cast<std::uint16_t>(flags | NLM_F_ACK));
    body->rtm_family = AF_INET;
    body->rtm_dst_len = static_cast<unsigned char>(PrefixOf(row.dwForwardMask));
    body->rtm_table = RT_TABLE_MAIN;
    body->rtm_protocol = RTPROT_STATIC;
    body->rtm_scope = on_link ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    body->rtm_type = RTN_UNICAST;
    // In a deletion, RT_SCOPE_NOWHERE tells the kernel not to compare the scope.
    if (type == RTM_DELROUTE) body->rtm_scope = RT_SCOPE_NOWHERE;
    // Without the on-link flag the kernel refuses a gateway it cannot reach through the interface.
    // The flag matters only when adding, and only with an interface named.
    if (type == RTM_NEWROUTE && !on_link && row.dwForwardIfIndex != 0 &&
        GatewayOutsideLink(row.dwForwardIfIndex, row.dwForwardNextHop))
      body->rtm_flags |= RTNH_F_ONLINK;
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0) request.Attribute(RTA_DST, &row.dwForwardDest, 4);
    if (!on_link) request.Attribute(RTA_GATEWAY, &row.dwForwardNextHop, 4);
    if (row.dwForwardIfIndex != 0) request.Attribute(RTA_OIF, &row.dwForwardIfIndex, 4);
    request.Attribute(RTA_PRIORITY, &priority, 4);
    std::vector<std::vector<char>> answers;
    return Exchange(request, answers);
  }

  // lock_ keeps the find and the change of Set and Delete together among the threads of this
  // process; reads do not take it. watch_lock_ is separate, so that routes can be changed while a
  // wait blocks.
  std::mutex lock_;
  std::mutex watch_lock_;
  int watch_ = -1;
  int cancel_;
};

}  // namespace

Backend& NetlinkBackend() {
  static Netlink* backend = new Netlink;  // kept to the end: the watch may wait on it
  return *backend;
}

}  // namespace iphlpapi
