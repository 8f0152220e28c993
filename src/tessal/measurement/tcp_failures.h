// How the TCP kinds read a failure: its kind, the sets of kinds each loop treats as part of a
// link's normal life (retried, swallowed at a join, or leaving a bulk stream out), and the
// outcome codes of a connect attempt. Decisions over values, so each is tested as a table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "corvan/core/task.h"

namespace tessal::measurement {

enum class FailureKind {
  Canceled,          // OperationCanceled
  Socket,            // SocketError
  Io,                // IoError
  Authentication,    // AuthenticationError
  Disposed,          // ObjectDisposed: the use of a closed object
  InvalidOperation,  // InvalidOperation ("no data session" among them)
  InvalidData,       // InvalidData
  Other,
};

FailureKind KindOf(const std::exception_ptr& failure) noexcept;

// The reconnect loops of the echo and hold dialers go on after these: a socket, I/O or TLS
// failure, a cancellation that is not the block's own stop, invalid data, an invalid operation.
bool IsRetryable(const std::exception_ptr& failure, bool block_canceled) noexcept;

// What the join of a link's reader, writer and sampler swallows: a cancellation, an I/O or
// socket failure, the use of a closed object.
bool IsJoinBenign(const std::exception_ptr& failure) noexcept;

// What leaves a bulk stream out or ends it quietly: a cancellation, an I/O, socket or TLS
// failure, the use of a closed object, an invalid operation.
bool IsBulkBenign(const std::exception_ptr& failure) noexcept;

// The process (or the system) has no descriptor or socket buffer left for a new socket: EMFILE,
// ENFILE, ENOBUFS, ENOMEM. Not the path's fault, and nothing a retry soon would mend.
bool IsDescriptorShortage(const boost::system::error_code& error) noexcept;

// The outcome code of a failed connect attempt, or nothing when the failure is not an outcome
// (the block's own stop, or an error outside the classification):
// 1 the attempt's time ran out (a cancellation while the block was not stopped);
// 2 the connection was refused or reset (also broken pipe, and a reset inside an I/O error);
// 3 the TLS handshake was refused, itself or inside another error;
// 4 any other socket or I/O failure.
std::optional<std::int32_t> ConnectOutcome(const std::exception_ptr& failure,
                                           bool block_canceled) noexcept;

// Awaits every task in order and gives the first failure that `benign` does not accept, or
// nullptr: every task has ended when it returns.
boost::asio::awaitable<std::exception_ptr> JoinAllAsync(
    std::vector<corvan::core::Task<void>> tasks,
    bool (*benign)(const std::exception_ptr&) noexcept);

}  // namespace tessal::measurement
