/*
 * Classifies captured exceptions and turns the class into a decision. KindOf looks at the
 * outermost exception only, and the retry, join and bulk predicates switch on its result.
 * ConnectOutcome also searches the chain of causes, since a reset or a TLS refusal may sit inside
 * another error. JoinAllAsync applies such a predicate to the failures of finished tasks. Nothing
 * here keeps state between calls.
 */
#include "tessal/measurement/tcp_failures.h"

#include <system_error>

#include "corvan/core/errors.h"

namespace tessal::measurement {

namespace core = corvan::core;

namespace {

// Read as conditions, so that WSAECONNRESET (10054) and WSAECONNREFUSED (10061) are resets as
// ECONNRESET and ECONNREFUSED are.
bool IsReset(const core::SocketError& error) noexcept {
  const std::error_condition condition = error.Condition();
  return condition == std::errc::connection_reset || condition == std::errc::connection_refused ||
         condition == std::errc::broken_pipe;
}

// The failure and the failures it was raised for, outermost first.
template <class Visit>
bool AnyInChain(const std::exception_ptr& failure, Visit visit) noexcept {
  std::exception_ptr current = failure;
  // The depth limit ends the walk even if causes were to form a loop; a ninth nested failure is
  // not looked at.
  for (int depth = 0; current && depth < 8; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const core::Exception& error) {
      if (visit(&error)) return true;
      // Overwriting `current` is sound although `error` refers to the exception it held: the
      // running handler keeps that exception alive.
      current = error.Cause();
      continue;
    } catch (...) {
      // An exception of a foreign type has no Cause() to follow, so the search ends here without a
      // match.
      return false;
    }
  }
  return false;
}

}  // namespace

FailureKind KindOf(const std::exception_ptr& failure) noexcept {
  // Rethrowing a null pointer is undefined behaviour, so null is answered first, as Other.
  if (!failure) return FailureKind::Other;
  try {
    std::rethrow_exception(failure);
  } catch (const core::OperationCanceled&) {
    return FailureKind::Canceled;
  } catch (const core::SocketError&) {
    return FailureKind::Socket;
  } catch (const core::IoError&) {
    return FailureKind::Io;
  } catch (const core::AuthenticationError&) {
    return FailureKind::Authentication;
  } catch (const core::ObjectDisposed&) {
    return FailureKind::Disposed;
  } catch (const core::InvalidOperation&) {
    return FailureKind::InvalidOperation;
  } catch (const core::InvalidData&) {
    return FailureKind::InvalidData;
  } catch (...) {
    return FailureKind::Other;
  }
}

bool IsRetryable(const std::exception_ptr& failure, bool block_canceled) noexcept {
  // There is no default case, so a compiler can warn when a new FailureKind is not placed here.
  switch (KindOf(failure)) {
    case FailureKind::Canceled:
      return !block_canceled;
    case FailureKind::Socket:
    case FailureKind::Io:
    case FailureKind::Authentication:
    case FailureKind::Disposed:
    case FailureKind::InvalidOperation:
    case FailureKind::InvalidData:
      return true;
    case FailureKind::Other:
      return false;
  }
  return false;
}

bool IsJoinBenign(const std::exception_ptr& failure) noexcept {
  switch (KindOf(failure)) {
    case FailureKind::Canceled:
    case FailureKind::Socket:
    case FailureKind::Io:
    case FailureKind::Disposed:
      return true;
    // Authentication, InvalidOperation, InvalidData and Other are reported by the join. The first
    // three are still retried by the echo dialer's loop, while Other ends it.
    default:
      return false;
  }
}

bool IsBulkBenign(const std::exception_ptr& failure) noexcept {
  switch (KindOf(failure)) {
    case FailureKind::Canceled:
    case FailureKind::Socket:
    case FailureKind::Io:
    case FailureKind::Authentication:
    case FailureKind::Disposed:
    case FailureKind::InvalidOperation:
      return true;
    default:
      return false;
  }
}

bool IsDescriptorShortage(const boost::system::error_code& error) noexcept {
  // Errors of other categories, such as Asio's own end-of-file, are turned away before their
  // values are compared.
  if (error.category() != boost::system::system_category()) return false;
  return error == std::errc::too_many_files_open ||
         error == std::errc::too_many_files_open_in_system || error == std::errc::no_buffer_space ||
         error == std::errc::not_enough_memory;
}

std::optional<std::int32_t> ConnectOutcome(const std::exception_ptr& failure,
                                           bool block_canceled) noexcept {
  const FailureKind kind = KindOf(failure);
  if (kind == FailureKind::Canceled) {
    return block_canceled ? std::nullopt : std::optional<std::int32_t>(1);
  }
  const bool reset = AnyInChain(failure, [](const core::Exception* error) {
    const auto* socket = dynamic_cast<const core::SocketError*>(error);
    return socket != nullptr && IsReset(*socket);
  });
  // The outermost kind matters too: an IoError caused by a reset gives 2, but an
  // AuthenticationError caused by a reset falls through to 3.
  if (reset && (kind == FailureKind::Socket || kind == FailureKind::Io)) return 2;
  const bool refused_tls = AnyInChain(failure, [](const core::Exception* error) {
    return dynamic_cast<const core::AuthenticationError*>(error) != nullptr;
  });
  // Tested before the general case, otherwise an IoError caused by an AuthenticationError would
  // give 4.
  if (refused_tls) return 3;
  if (kind == FailureKind::Socket || kind == FailureKind::Io) return 4;
  return std::nullopt;
}

boost::asio::awaitable<std::exception_ptr> JoinAllAsync(
    std::vector<core::Task<void>> tasks, bool (*benign)(const std::exception_ptr&) noexcept) {
  std::exception_ptr failure;
  for (const core::Task<void>& task : tasks) {
    try {
      co_await task.JoinAsync();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // Later failures are dropped, but the loop still awaits the remaining tasks.
      if (!failure && !benign(error)) failure = error;
    }
  }
  co_return failure;
}

}  // namespace tessal::measurement
