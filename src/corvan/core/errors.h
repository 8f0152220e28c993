// The failure kinds of this codebase. Work inside the process fails with exceptions of these
// types; callers decide what to retry, swallow or report by the kind alone, so each kind is its own
// type. Errors that cross the wire are CorvanError values instead (see result.h).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corvan::core {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The failure this one was raised for, if any.
  const std::exception_ptr& Cause() const noexcept { return cause_; }
  // The unqualified name of the kind, where a message has to name it.
  virtual std::string_view TypeName() const noexcept { return "Exception"; }

 private:
  std::exception_ptr cause_;
};

// Work stopped because its cancellation token was cancelled (or its time bound ran out).
class OperationCanceled : public Exception {
 public:
  OperationCanceled() : Exception("the operation was canceled") {}
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "OperationCanceled"; }
};

// A stream failed: a read or write on a connection that broke, a closed file.
class IoError : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "IoError"; }
};

// A socket call failed with an operating-system error.
class SocketError : public Exception {
 public:
  SocketError(int error_number, const std::string& message);
  // The operating system's own code: errno on Linux, a Winsock or Win32 code on Windows.
  int ErrorNumber() const noexcept { return error_number_; }
  // The portable condition, to decide by: `Condition() == std::errc::connection_refused`.
  std::error_condition Condition() const noexcept;
  // The symbolic name of the error ("ECONNREFUSED"), as the log writes it.
  std::string_view ErrorName() const noexcept;
  std::string_view TypeName() const noexcept override { return "SocketError"; }

 private:
  int error_number_;
};

// A call that the object's state does not allow.
class InvalidOperation : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "InvalidOperation"; }
};

// A call on an object that has been closed or disposed. It is an invalid operation, so code that
// swallows invalid operations on a shutdown path swallows this too.
class ObjectDisposed : public InvalidOperation {
 public:
  using InvalidOperation::InvalidOperation;
  std::string_view TypeName() const noexcept override { return "ObjectDisposed"; }
};

// Data read from a file or a peer is not what it must be.
class InvalidData : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "InvalidData"; }
};

// The TLS handshake failed, the peer's key did not match its pin included.
class AuthenticationError : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "AuthenticationError"; }
};

// A text is not in the form it must have (base64, a UUID).
class FormatError : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "FormatError"; }
};

// The cryptography library refused or failed an operation.
class CryptoError : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "CryptoError"; }
};

// A JSON text could not be parsed, or a JSON value could not be read as the record asked for.
class JsonError : public Exception {
 public:
  using Exception::Exception;
  std::string_view TypeName() const noexcept override { return "JsonError"; }
};

}  // namespace corvan::core
