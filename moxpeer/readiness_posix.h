// The peer's end of the channel through which a program says it is ready,
// for `ready = notify` (a datagram socket named in NOTIFY_SOCKET) and
// `ready = fd:N` (a pipe whose writing end the program finds at N).
// POSIX only; process_posix.cc gives the program its end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "moxpeer/work_plan.h"

namespace mox::moxpeer {

/// Where a notify socket lives. A path is what every notify client
/// understands; an abstract name (NOTIFY_SOCKET starting with '@') needs no
/// directory and leaves nothing behind.
enum class NotifyAddress { path, abstract };

class ReadinessChannel {
 public:
  /// For `ready = notify`: a datagram socket that receives the senders'
  /// credentials, bound to `preferred`, for a program that runs as the user
  /// `program_user` (its real user id). A path socket lives in a fresh
  /// directory of mode 0700 under TMPDIR (else /tmp); when none can be made
  /// or its path is too long, the socket takes an abstract name instead.
  [[nodiscard]] static std::unique_ptr<ReadinessChannel> Notify(NotifyAddress preferred,
                                                                uid_t program_user,
                                                                std::string& error);

  /// For `ready = fd:N`: a pipe whose writing end is to be placed at
  /// `program_fd` in the program.
  [[nodiscard]] static std::unique_ptr<ReadinessChannel> Descriptor(int program_fd,
                                                                    std::string& error);

  /// Makes the channel that `work.ready` asks for, for a program of this
  /// process's user; null without error for `ReadyBy::started`, which needs
  /// none.
  [[nodiscard]] static std::unique_ptr<ReadinessChannel> For(const WorkPlan& work,
                                                             std::string& error);

  /// Stops relaying, closes both ends and removes the socket and its
  /// directory.
  ~ReadinessChannel();
  ReadinessChannel(const ReadinessChannel&) = delete;
  ReadinessChannel& operator=(const ReadinessChannel&) = delete;

  /// "NOTIFY_SOCKET=/path" or "NOTIFY_SOCKET=@name" for the program's
  /// environment; empty for a descriptor channel.
  [[nodiscard]] const std::string& environment_entry() const;

  /// A path socket's file and its private directory; empty otherwise. What
  /// the keeper removes when the peer was killed before it could.
  [[nodiscard]] const std::string& socket_path() const;
  [[nodiscard]] const std::string& socket_dir() const;

  /// The program's end (close-on-exec here) and the number it must have in
  /// the program; -1 and -1 for a notify channel, whose socket the program
  /// reaches by its address.
  [[nodiscard]] int program_end() const;
  [[nodiscard]] int program_fd() const;

  /// Once the program runs: closes the program's end in the peer, and from
  /// another thread calls `on_ready` once, at the first announcement. A
  /// datagram counts only when it holds the line READY=1 (other lines are
  /// ignored) and the kernel-checked credentials it carries show that it
  /// can only have come from the program's side: sent by the program's
  /// user, and, on an abstract socket, which any process can reach, by a
  /// process of process group `program_group` (the program's own group) at
  /// the moment it is read. On a path socket, which only that user reaches
  /// through the private directory, the sender may have ended since, as a
  /// wrapper's short-lived notify helper does. A
  /// descriptor counts at the first newline written to it. Datagrams keep
  /// being read and dropped after that, so a program that goes on notifying
  /// never blocks on a full socket; descriptors passed along are closed.
  void Relay(pid_t program_group, std::function<void()> on_ready);

  struct State;

 private:
  explicit ReadinessChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mox::moxpeer
