// Many workers at once (a batch): a Wine server of their own. Every Wine process of a prefix
// is started and served by that prefix's one server, a single thread, so workers that several
// programs start at once in one prefix queue behind each other there. A ServerSession gives a
// program a light prefix of its own beside the main one, whose server is separate: it shares
// the main prefix's drive_c and drive links, and has copies of its registry, so a worker runs
// there as it would in the main prefix. A host that starts many workers starts a ServerSession
// and adds its environment() to Launch::environment of each. POSIX only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane-vst2/host/display_session.hpp"
#include "orvane-vst2/host/launch.hpp"

namespace orvane::host {

class ServerSession {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Takes a free light prefix in <main prefix>/orvane-servers (held with a lock until the
  // session ends, so no two sessions share one), brings it up to date with the main prefix,
  // and starts its server with an idle worker of `launch` in the background, so that the
  // first real worker does not wait for Wine's start. Never fails: without a ready main prefix
  // (one Wine has set up), a free slot or a prefix it could make, the session is the main
  // prefix itself (own() false, reason() why).
  static ServerSession start(const Launch& launch);

  ServerSession(ServerSession&& other) noexcept;
  ServerSession& operator=(ServerSession&&) = delete;
  // Ends the idle worker and lets go of the prefix; its server ends on its own once its last
  // process has.
  ~ServerSession();

  // The launch environment with the prefix, for the session's workers.
  const Environment& environment() const { return environment_; }
  // The prefix the workers run in.
  const std::string& prefix() const { return prefix_; }
  bool own() const { return lock_fd_ >= 0; }
  // Why the session is the main prefix; empty when it has a prefix of its own.
  const std::string& reason() const { return reason_; }

 private:
  ServerSession() = default;

  struct Keeper;
  Environment environment_;
  std::string prefix_;
  std::string reason_;
  std::unique_ptr<Keeper> keeper_;
  int lock_fd_ = -1;
};

}  // namespace orvane::host
